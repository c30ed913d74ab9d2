#ifndef TOOLING_BROKEROAUTHMANAGER_H
#define TOOLING_BROKEROAUTHMANAGER_H

#include "skills/net/requestsender.h"

#include <QObject>
#include <QString>
#include <QUrl>

#include <functional>

class QTimer;

namespace tooling {

/*! \brief Runs one client's browser sign-in to one service through the OAuth
 *  broker: asks the broker to start, opens the authorisation page in the
 *  desktop browser and polls until the tokens arrive.
 *
 * Polls go one at a time: the next is sent one poll interval after the
 * previous one was answered. Every request has a deadline and a size limit,
 * so a broker that stops answering ends the sign-in with an error.
 *
 * The broker's consent page is also handed out through signInLinkReady(), and
 * polling goes on whether or not a browser opened: the operator can open the
 * link by hand. cancel() stops a waiting sign-in at any time.
 *
 * Stores nothing; the receiver of oauthSuccess() keeps the tokens. One flow at
 * a time: a new startOAuthFlow() replaces the running one, whose late replies
 * are then ignored.
 */
class BrokerOAuthManager : public QObject
{
    Q_OBJECT

public:
    BrokerOAuthManager(const QString &provider, const QString &brokerUrl, QObject *parent = nullptr);

    /*! Opens a page in the desktop browser; true when the page was handed to one. */
    using BrowserOpener = std::function<bool(const QUrl &url)>;

    bool startOAuthFlow(const QString &clientName);

    /*! Stops the running flow: no more polls are sent, answers still on their
     *  way are dropped, and signInCancelled() follows. False when no flow ran. */
    bool cancel();

    /*! Whether a flow has started and not yet ended. */
    bool isRunning() const { return m_flowRunning; }

    /*! What opens the consent page (QDesktopServices::openUrl unless changed). */
    void setBrowserOpener(const BrowserOpener &opener);

    /*! The status text while the flow waits for the operator to sign in. */
    static QString waitingMessage(bool browserOpened);

    /*! Time from one poll's answer to the next poll (1000 ms unless changed). */
    void setPollInterval(int msec);
    int pollInterval() const;

    /*! Longest wait for the answer to one start or poll request (30 s unless
     *  changed); a request that takes longer ends the flow with an error. */
    void setRequestTimeout(int msec);
    int requestTimeout() const;

    /*! Polls a flow sends before it gives up. */
    static constexpr int maxPollAttempts = 120;

Q_SIGNALS:
    void oauthSuccess(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                      const QString &expiresAt, const QString &realmId, const QString &endpoint);
    void oauthError(const QString &errorMessage);
    void statusUpdate(const QString &message);
    /*! A flow for \a clientName began; signInEnded() follows exactly once. */
    void signInStarted(const QString &clientName);
    /*! The running flow ended: it succeeded, failed, was cancelled or was
     *  replaced. Comes before oauthSuccess(), oauthError() or signInCancelled(). */
    void signInEnded();
    /*! The consent page the operator signs in on, whether or not a browser
     *  was opened on it. \a url comes from the broker: an https address, or
     *  http on a loopback address, and otherwise untrusted. */
    void signInLinkReady(const QString &clientName, const QUrl &url, bool browserOpened);
    void signInCancelled(const QString &clientName);

private:
    void handleStartReply(const skills::RequestSender::Answer &answer, quint64 flow);
    void handlePollReply(const skills::RequestSender::Answer &answer, quint64 flow);
    void pollForTokens();
    /*! Whether a reply sent for \a flow still matters: answers to a replaced
     *  or finished flow are dropped. */
    bool isCurrent(quint64 flow) const { return m_flowRunning && flow == m_flow; }
    void failFlow(const QString &message);
    void endFlow();

    QString m_provider;
    QString m_brokerUrl;
    QString m_currentClient;
    QString m_pollId;
    skills::RequestSender *m_sender;
    BrowserOpener m_openBrowser;
    QTimer *m_pollTimer;
    int m_pollAttempts = 0;
    quint64 m_flow = 0; // numbers each flow, so late answers can be told apart
    bool m_flowRunning = false;
};

} // namespace tooling

#endif
