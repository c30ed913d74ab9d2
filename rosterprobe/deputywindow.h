#ifndef ROSTERPROBE_DEPUTYWINDOW_H
#define ROSTERPROBE_DEPUTYWINDOW_H

#include "skills/checks/checkresult.h"
#include "skills/store/servicecredential.h"

#include <QMainWindow>
#include <QString>

class QAction;
class QPushButton;

namespace skills {
class CredentialStore;
}

namespace tooling {
class ServiceProbe;
class WaitIndicator;
} // namespace tooling

/*! \brief The Deputy diagnostic window: a connection test panel whose test
 *  asks Deputy, at the client's stored endpoint, whom the stored token belongs
 *  to, and which offers to reconnect a client whose token can no longer be
 *  renewed through the broker's browser sign-in.
 *
 * A client without a complete Deputy connection (no set, no tokens or no
 * endpoint) is offered "Connect to Deputy", the same sign-in, which creates
 * or completes its set. Where the broker names no endpoint, the operator is
 * asked for it.
 */
class DeputyWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit DeputyWindow(skills::CredentialStore *store, QWidget *parent = nullptr);

    /*! The broker for renewals and sign-ins: the built-in one, or the one
     *  TALLYFORGE_ENDPOINTS names, unless changed here. */
    void setBrokerUrl(const QString &url);
    QString brokerUrl() const;
    /*! How long one request to Deputy or the broker may take (30 s unless changed). */
    void setRequestTimeout(int msec);
    /*! Poll interval of the reconnect sign-in (its own default when never set). */
    void setSignInPollInterval(int msec);

    /*! Whether \a set lacks what a Deputy test needs: tokens or an endpoint. */
    static bool needsConnection(const skills::ServiceCredential *set);

public Q_SLOTS:
    void handleConnectionRequest(const QString &clientName, const QString &displayName);
    /*! Starts the broker sign-in that creates or completes \a clientName's Deputy set. */
    void connectClient(const QString &clientName);

protected:
    /*! Waits for a renewal that is out: its answer holds the only refresh
     *  token the service will still take. */
    void closeEvent(QCloseEvent *event) override;

private:
    void report(const QString &text);
    void handleCheckFinished(const QString &clientName, const skills::CheckResult &result);
    void connectSignIn();
    void offerReconnect(const QString &clientName, const QString &reason);
    /*! Shows why \a clientName cannot be tested, offering the sign-in that mends it. */
    void offerConnection(const QString &clientName, const QString &title, const QString &text);
    void handleSignInSuccess(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                             const QString &expiresAt, const QString &endpoint);
    /*! The endpoint a sign-in's set is to hold: the broker's when it may be
     *  sent a token, else the stored one, else the operator's answer. Empty
     *  when none is known (the operator cancelled). */
    QString endpointFor(const QString &clientName, const QString &fromBroker);
    void updateConnectAction();

    QAction *m_connectAction = nullptr;
    tooling::WaitIndicator *m_wait = nullptr;
    QString m_testedClient;
    skills::CredentialStore *m_store = nullptr;
    tooling::ServiceProbe *m_probe = nullptr;
    QPushButton *m_cancelSignInButton = nullptr; // shown while a sign-in waits
};

#endif
