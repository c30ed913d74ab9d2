#ifndef TOOLING_DATABASELABEL_H
#define TOOLING_DATABASELABEL_H

#include <QLabel>

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief Says in a window's status bar which credential database the window
 *  has open, so an operator with several never edits the wrong one.
 *
 * The address is the store's own text: a file path, or a PostgreSQL URI,
 * which never holds a password.
 */
class DatabaseLabel : public QLabel
{
    Q_OBJECT

public:
    explicit DatabaseLabel(const skills::CredentialStore *store, QWidget *parent = nullptr);
};

} // namespace tooling

#endif
