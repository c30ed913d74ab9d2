#ifndef ROSTERPROBE_DEPUTYWINDOW_H
#define ROSTERPROBE_DEPUTYWINDOW_H

#include "skills/checkresult.h"

#include <QMainWindow>
#include <QString>

class QPushButton;

namespace skills {
class CredentialStore;
}

namespace tooling {
class ServiceProbe;
}

/*! \brief The Deputy diagnostic window: a connection test panel whose test
 *  asks Deputy, at the client's stored endpoint, whom the stored token belongs
 *  to, and which offers to reconnect a client whose token can no longer be
 *  renewed through the broker's browser sign-in.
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

public Q_SLOTS:
    void handleConnectionRequest(const QString &clientName, const QString &displayName);

private:
    void report(const QString &text);
    void handleCheckFinished(const QString &clientName, const skills::CheckResult &result);
    void connectSignIn();
    void offerReconnect(const QString &clientName, const QString &reason);
    void handleSignInSuccess(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                             const QString &expiresAt, const QString &endpoint);

    skills::CredentialStore *m_store = nullptr;
    tooling::ServiceProbe *m_probe = nullptr;
    QPushButton *m_cancelSignInButton = nullptr; // shown while a sign-in waits
};

#endif
