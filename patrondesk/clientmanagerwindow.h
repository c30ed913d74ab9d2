#ifndef PATRONDESK_CLIENTMANAGERWINDOW_H
#define PATRONDESK_CLIENTMANAGERWINDOW_H

#include <QByteArray>
#include <QMainWindow>

class QAction;
class QListWidget;
class QScrollArea;

namespace tooling {
class ClientFilter;
}

namespace skills {
class CredentialStore;
struct ClientProfile;
}

/*! \brief Lists the clients of the credential store and shows, for the chosen
 *  one, its credential sets as labelled fields.
 *
 * Each set is a group titled with its service's display name and holds only
 * the fields that say where it points (client identifier, environment,
 * region), whether tokens are stored and when the access token expires;
 * secrets and token values are never shown. "Copy as JSON" puts the same
 * addressing fields on the clipboard as an indented JSON summary. The list
 * follows every change of the store, keeping the chosen client; "Refresh"
 * reads the file again (F5). A filter above the list narrows it; names are
 * listed as people read them, whatever order the store keeps.
 */
class ClientManagerWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ClientManagerWindow(skills::CredentialStore *store, QWidget *parent = nullptr);

    void populateClients();
    void displayClient(const skills::ClientProfile &profile);

    /*! The indented JSON summary of \a profile: its name and, per set, the
     *  client ID, environment and region. */
    static QByteArray summaryJson(const skills::ClientProfile &profile);

public Q_SLOTS:
    void handleClientSelection();
    void handleRefresh();
    void handleCopyAsJson();

private:
    void showMessage(const QString &text);

    skills::CredentialStore *m_store = nullptr;
    tooling::ClientFilter *m_filter = nullptr;
    QListWidget *m_clientList = nullptr;
    QScrollArea *m_detailsView = nullptr;
    QAction *m_copyJson = nullptr;
    QByteArray m_shownJson; // the summary of the client shown; empty while none is
    quint64 m_populations = 0; // tells handleRefresh whether the reload rebuilt the list
};

#endif
