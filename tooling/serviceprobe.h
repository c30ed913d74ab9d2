#ifndef TOOLING_SERVICEPROBE_H
#define TOOLING_SERVICEPROBE_H

#include "skills/checks/checkresult.h"
#include "skills/common/renewalcause.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QCloseEvent;
class QWidget;

namespace skills {
class ConnectionCheck;
class CredentialStore;
class TokenRefresher;
struct ServiceCredential;
} // namespace skills

namespace tooling {

class BrokerOAuthManager;
class WaitIndicator;

/*! \brief What a window needs to probe one service for one client at a time:
 *  the connection check, the token renewal, the broker sign-in (made on first
 *  use) with its link dialog, and the save of a signed-in set.
 *
 * The window keeps its widgets and its words; it reacts to the signals here.
 * Renewals are passed on before the connection check hears of them, so the
 * window can tell a renewal the running check asked for (isChecking() is
 * still true) from one the operator asked for.
 */
class ServiceProbe : public QObject
{
    Q_OBJECT

public:
    /*! Probes \a service; \a window is the parent of the probe and of the
     *  link dialog shown when no browser opens. */
    ServiceProbe(const QString &service, skills::CredentialStore *store, QWidget *window);

    QString service() const { return m_service; }

    /*! The broker for renewals and sign-ins: the built-in one, or the one
     *  TALLYFORGE_ENDPOINTS names, unless changed here before any sign-in. */
    void setBrokerUrl(const QString &url);
    QString brokerUrl() const { return m_brokerUrl; }
    /*! How long one request to the service or the broker may take (30 s
     *  unless changed). */
    void setRequestTimeout(int msec);
    /*! Poll interval of the sign-in (its own default when never set). */
    void setSignInPollInterval(int msec);

    /*! Asks the service about \a clientName's set; checkFinished() follows. */
    void startCheck(const QString &clientName);
    /*! Whether a check runs that the window still waits for. */
    bool isChecking() const;
    /*! Stops waiting for the running check: its outcome comes as
     *  cancelledCheckFinished() instead of checkFinished(). What it sent
     *  still ends as usual: a renewal it asked for stores its answer. */
    void cancelCheck();
    /*! Whether a renewal of \a clientName belongs to a check the operator
     *  stopped waiting for (the check still runs in the background). */
    bool isFinishingCancelledCheck(const QString &clientName) const;
    /*! Renews \a clientName's token; renewed() or renewalFailed() follows. */
    void renew(const QString &clientName);
    /*! Whether a renewal is out: its request may have been sent and its
     *  answer not yet stored. */
    bool isRenewing() const;
    /*! For the window's closeEvent(): true when it may close now. Otherwise
     *  a renewal is out, and closing would throw away the tokens the service
     *  may already have issued for the stored refresh token, which it will
     *  not take again: \a event is ignored, \a wait says why (without
     *  Cancel), and the probe closes the window itself once the last answer
     *  is stored or has failed; isClosing() says so meanwhile. */
    bool closeWhenRenewed(QCloseEvent *event, WaitIndicator *wait);
    /*! The window waited to close (and may be closed by now): it shows no
     *  outcome in a box. */
    bool isClosing() const { return m_closing; }
    /*! Starts the browser sign-in for \a clientName. */
    bool startSignIn(const QString &clientName);
    /*! Stops a waiting sign-in; nothing when none runs. */
    void cancelSignIn();

    /*! \a clientName's set of this service as stored now; empty when none. */
    skills::ServiceCredential storedSet(const QString &clientName) const;
    /*! Stores \a set as \a clientName's set of this service, merged into the
     *  client's rows as they are in the file now: the other sets survive,
     *  including ones another program stored since this store last loaded. */
    bool saveSignIn(const QString &clientName, const skills::ServiceCredential &set, QString *error);
    /*! Lets \a change edit \a clientName's set of this service as the file
     *  holds it now (an empty set, \a existed false, when there is none),
     *  inside one write: the set's other fields and the client's other sets
     *  stay as whoever stored them last. */
    bool updateSet(const QString &clientName,
                   const std::function<void(skills::ServiceCredential &set, bool existed)> &change, QString *error);

Q_SIGNALS:
    void checkFinished(const QString &clientName, const skills::CheckResult &result);
    /*! A check the operator stopped waiting for has ended after all. */
    void cancelledCheckFinished(const QString &clientName, const skills::CheckResult &result);
    void renewed(const QString &clientName);
    /*! \a cause says what the operator must do: only NeedsReconnect asks
     *  for a new sign-in. */
    void renewalFailed(const QString &clientName, const QString &errorMessage, skills::RenewalCause cause);

    void signInStarted(const QString &clientName);
    /*! The running sign-in ended, before its outcome is told. */
    void signInEnded();
    /*! The consent page is out; the link dialog follows when no browser opened. */
    void signInLinkReady(const QString &clientName, const QUrl &url, bool browserOpened);
    void signInCancelled(const QString &clientName);
    void signedIn(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                  const QString &expiresAt, const QString &realmId, const QString &endpoint);
    void signInFailed(const QString &errorMessage);
    void signInStatus(const QString &message);

private:
    BrokerOAuthManager *signInManager();
    /*! After a renewal ended: closes the window when it waits for that. */
    void closeIfRenewed();

    QString m_service;
    skills::CredentialStore *m_store;
    QWidget *m_window;
    skills::TokenRefresher *m_refresher;
    skills::ConnectionCheck *m_check;
    BrokerOAuthManager *m_signInManager = nullptr;
    QString m_brokerUrl;
    int m_requestTimeoutMs = 0;
    int m_pollInterval = 0;
    QString m_checkClient;
    bool m_checkCancelled = false;
    bool m_closing = false;
};

} // namespace tooling

#endif
