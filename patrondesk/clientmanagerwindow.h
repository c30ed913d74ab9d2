#ifndef PATRONDESK_CLIENTMANAGERWINDOW_H
#define PATRONDESK_CLIENTMANAGERWINDOW_H

#include <QByteArray>
#include <QMainWindow>
#include <QModelIndex>

class QAction;
class QCheckBox;
class QLabel;
class QScrollArea;
class QTreeView;

namespace tooling {
class ClientFilter;
class ClientListModel;
class ClientSortFilterModel;
} // namespace tooling

namespace skills {
class ClientHealth;
class CredentialStore;
struct ClientProfile;
} // namespace skills

/*! \brief Lists the clients of the credential store with how each one's
 *  credential sets are doing, and shows, for the chosen one, its sets as
 *  labelled fields.
 *
 * The health column answers "who needs me?": per client the worst state of
 * its sets, judged as the status report judges them, and judged again as
 * the clock moves. "Needs attention" narrows the list to the clients a
 * person must see to. Each set shows where it points, whether tokens are
 * stored, its expiry in local time and its last renewal; secrets and token
 * values are never shown. "Copy as JSON" puts the client's non-secret fields
 * on the clipboard under the export's keys. The list follows every change of
 * the store row by row, keeping the chosen client, the filter and the scroll
 * position; "Refresh" reads the database again (F5).
 */
class ClientManagerWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit ClientManagerWindow(skills::CredentialStore *store, QWidget *parent = nullptr);

    void displayClient(const skills::ClientProfile &profile, const skills::ClientHealth &health);

    /*! The indented JSON of \a profile as the export writes a client without
     *  its secrets: its name and, per set, every field that is no secret. */
    static QByteArray summaryJson(const skills::ClientProfile &profile);

    tooling::ClientListModel *clientModel() const { return m_model; }

public Q_SLOTS:
    void handleClientSelection();
    void handleRefresh();
    void handleCopyAsJson();

private:
    void setUpClientList();
    /*! The list with its filters beside the details. */
    void buildPanes();
    void buildActions();
    /*! Keeps the choice, the counts and the details in step with the list's changes. */
    void followModel();
    void showMessage(const QString &text);
    /*! The database the empty state speaks of: the one open, or the one
     *  found missing at start-up. */
    QString shownDatabase() const;
    void keepAClientChosen();
    void updateCounts();
    void shownRowsChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight);

    skills::CredentialStore *m_store = nullptr;
    tooling::ClientListModel *m_model = nullptr;
    tooling::ClientSortFilterModel *m_proxy = nullptr;
    tooling::ClientFilter *m_filter = nullptr;
    QCheckBox *m_attention = nullptr;
    QTreeView *m_clientList = nullptr;
    QScrollArea *m_detailsView = nullptr;
    QAction *m_copyJson = nullptr;
    QLabel *m_total = nullptr;
    bool m_choiceLeaving = false; // the chosen client's row is being removed
    QByteArray m_shownJson;       // the summary of the client shown; empty while none is
};

#endif
