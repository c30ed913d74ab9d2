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
 * which never holds a password. A long address is shown shortened in its
 * middle (the whole of it in the tool tip), so the label never takes the
 * room of the status bar's messages.
 */
class DatabaseLabel : public QLabel
{
    Q_OBJECT

public:
    explicit DatabaseLabel(const skills::CredentialStore *store, QWidget *parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    int widestWidth() const;
};

} // namespace tooling

#endif
