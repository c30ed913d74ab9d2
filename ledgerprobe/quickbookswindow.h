#ifndef LEDGERPROBE_QUICKBOOKSWINDOW_H
#define LEDGERPROBE_QUICKBOOKSWINDOW_H

#include <QMainWindow>
#include <QSet>
#include <QString>

class QAction;
class QComboBox;
class QLabel;

class AccountConnector;
class ActivityLog;
class TokenRecovery;

#include "skills/checks/checkresult.h"

namespace skills {
class CredentialStore;
struct ServiceCredential;
} // namespace skills

namespace tooling {
class ClientFilter;
class ClientListModel;
class ClientSortFilterModel;
class ServiceProbe;
class WaitIndicator;
} // namespace tooling

/*! \brief ledgerprobe's main window: checks the stored QuickBooks Online
 *  credentials of a chosen client by asking QuickBooks for the company, renews
 *  or reconnects them through the OAuth broker, and logs every step in the
 *  window and in a log file.
 */
class QuickBooksWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit QuickBooksWindow(skills::CredentialStore *store, QWidget *parent = nullptr);
    ~QuickBooksWindow() override;

    /*! The broker for sign-ins and renewals: the built-in one, or the one
     *  TALLYFORGE_ENDPOINTS names, unless changed here before any sign-in. */
    void setBrokerUrl(const QString &url);
    QString brokerUrl() const;

    /*! How long one request to QuickBooks or the broker may take (30 s unless changed). */
    void setRequestTimeout(int msec);

    /*! Poll interval for the sign-in manager (its own default when never set). */
    void setSignInPollInterval(int msec);

    QString logFilePath() const;

private Q_SLOTS:
    void handleTestConnection();
    void refreshClientList();
    void handleTokenRefreshSuccess(const QString &clientName);
    void handleTokenRefreshFailed(const QString &clientName, const QString &errorMessage, skills::RenewalCause cause);
    void handleRefreshAccessToken();
    void handleCheckFinished(const QString &clientName, const skills::CheckResult &result);
    void handleTestCancelled();

protected:
    /*! Waits for a renewal that is out: its answer holds the only refresh
     *  token the service will still take. */
    void closeEvent(QCloseEvent *event) override;

private:
    void buildMenu();
    void buildCentralWidget();
    void openLogFile();
    void connectSignIn();
    /*! Appends one line, stamped with the local time and its zone, to the
     *  window's log and the log file. */
    void logMessage(const QString &message);
    /*! Shows \a text in the status label and the status bar alike. */
    void showStatus(const QString &text);
    /*! \a text with the secrets of \a clientName's stored sets and the API key masked. */
    QString masked(const QString &clientName, const QString &text) const;
    /*! The one log line a connection test ends with. */
    void logTestOutcome(const QString &clientName, skills::CheckResult::Outcome outcome, const QString &reason);
    /*! Whether a renewal of \a clientName's set belongs to the running check. */
    bool checkIsRenewing(const QString &clientName) const;
    /*! Whether the renewal of \a clientName that just ended is one the
     *  operator stopped waiting for; it is forgotten then. */
    bool leftRenewalEnded(const QString &clientName);
    /*! The client chosen in the list when it holds a "qbo" set; otherwise
     *  tells the operator why not, puts that in \a reason and returns false. */
    bool chosenQuickBooksClient(QString *clientName, skills::ServiceCredential *credential, QString *reason);

    skills::CredentialStore *m_store;
    tooling::ServiceProbe *m_probe;
    QAction *m_cancelSignInAction = nullptr; // enabled while a sign-in waits
    tooling::ClientFilter *m_clientFilter = nullptr;
    tooling::ClientListModel *m_clientModel = nullptr;
    tooling::ClientSortFilterModel *m_clientRows = nullptr;
    QComboBox *m_clientList = nullptr;
    bool m_choiceLeaving = false; // the chosen client's row is being removed
    QLabel *m_statusLabel = nullptr;
    ActivityLog *m_log = nullptr;
    AccountConnector *m_connector = nullptr;
    TokenRecovery *m_recovery = nullptr;
    QString m_lastTestedClient;
    /*! The empty state's advice as last shown, which names files that may change. */
    QString m_noClientsHint;
    tooling::WaitIndicator *m_wait = nullptr;
    // The running check's renewal failed and what that means was already
    // shown (the reconnect question, or why none is offered).
    bool m_renewalFailureShown = false;
    // Clients whose File → Refresh Access Token the operator stopped waiting
    // for: the answer is still stored and logged when it comes, nothing more.
    QSet<QString> m_renewalsLeft;
};

#endif
