#ifndef TOOLING_RELOADACTION_H
#define TOOLING_RELOADACTION_H

#include <QAction>

class QMainWindow;

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief F5 in a window: reads the credential database again at once and
 *  says in the status bar how that went. The store follows other programs
 *  by itself within a second; this is for the operator who will not wait.
 */
class ReloadAction : public QAction
{
    Q_OBJECT

public:
    ReloadAction(skills::CredentialStore *store, QMainWindow *window);

private:
    void reload();

    skills::CredentialStore *m_store;
    QMainWindow *m_window;
};

} // namespace tooling

#endif
