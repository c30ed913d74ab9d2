#ifndef PATRONDESK_CLIENTMANAGERWINDOW_H
#define PATRONDESK_CLIENTMANAGERWINDOW_H

#include <QMainWindow>

class QListWidget;
class QTextEdit;

namespace tooling {
class ClientFilter;
}

namespace skills {
class CredentialStore;
struct ClientProfile;
}

/*! \brief Lists the clients of the credential store and shows, for the chosen
 *  one, a read-only JSON summary of its credential sets.
 *
 * The summary holds only the addressing fields of each set (client identifier,
 * environment, region); secrets and tokens are never shown. The list follows
 * every change of the store, keeping the chosen client; "Refresh" reads the
 * file again (F5). A filter above the list narrows it; names are listed as
 * people read them, whatever order the store keeps.
 */
class ClientManagerWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ClientManagerWindow(skills::CredentialStore *store, QWidget *parent = nullptr);

    void populateClients();
    void displayClient(const skills::ClientProfile &profile);

public Q_SLOTS:
    void handleClientSelection();
    void handleRefresh();

private:
    skills::CredentialStore *m_store = nullptr;
    tooling::ClientFilter *m_filter = nullptr;
    QListWidget *m_clientList = nullptr;
    QTextEdit *m_detailsView = nullptr;
    quint64 m_populations = 0; // tells handleRefresh whether the reload rebuilt the list
};

#endif
