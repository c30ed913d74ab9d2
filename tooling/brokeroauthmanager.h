#ifndef TOOLING_BROKEROAUTHMANAGER_H
#define TOOLING_BROKEROAUTHMANAGER_H

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>

class QNetworkAccessManager;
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
 * Stores nothing; the receiver of oauthSuccess() keeps the tokens. One flow at
 * a time: a new startOAuthFlow() replaces the running one, whose late replies
 * are then ignored.
 */
class BrokerOAuthManager : public QObject
{
    Q_OBJECT

public:
    BrokerOAuthManager(const QString &provider, const QString &brokerUrl, QObject *parent = nullptr);

    bool startOAuthFlow(const QString &clientName);

    /*! Time from one poll's answer to the next poll (1000 ms unless changed). */
    void setPollInterval(int msec);
    int pollInterval() const;

    /*! Longest wait for the answer to one start or poll request (30 s unless
     *  changed); a request that takes longer ends the flow with an error. */
    void setRequestTimeout(int msec);
    int requestTimeout() const;

    /*! Polls a flow sends before it gives up. */
    static constexpr int maxPollAttempts = 120;

    /*! What the broker's answer to the start request says. */
    struct StartReply
    {
        /*! Non-empty when the flow ends here, with this message. */
        QString error;
        QString authUrl;
        QString pollId;
    };

    /*! What the broker's answer to one poll says. */
    struct PollReply
    {
        /*! The tokens are not ready yet: nothing to report, polling goes on. */
        bool keepPolling = false;
        /*! The "Broker response" line, tokens masked; set for every final answer. */
        QString statusLine;
        /*! Non-empty when the flow ends without tokens, with this message. */
        QString error;
        QString accessToken;
        QString refreshToken;
        QString expiresAt;
        QString realmId;
        QString endpoint;
    };

    /*! Reads a finished start reply; \a error and \a errorText are its network
     *  error, \a body is read only when there is none. Needs no event loop. */
    static StartReply parseStartReply(QNetworkReply::NetworkError error, const QString &errorText,
                                      const QByteArray &body);
    /*! Reads a finished poll reply, as parseStartReply(). */
    static PollReply parsePollReply(QNetworkReply::NetworkError error, const QString &errorText,
                                    const QByteArray &body);

Q_SIGNALS:
    void oauthSuccess(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                      const QString &expiresAt, const QString &realmId, const QString &endpoint);
    void oauthError(const QString &errorMessage);
    void statusUpdate(const QString &message);

private Q_SLOTS:
    void handleStartReply();
    void handlePollReply();
    void pollForTokens();

private:
    QNetworkReply *takeCurrentReply();
    void failFlow(const QString &message);
    void endFlow();

    QString provider;
    QString brokerUrl;
    QString currentClient;
    QString pollId;
    QNetworkAccessManager *networkManager;
    QTimer *pollTimer;
    int pollAttempts = 0;
    int m_requestTimeoutMs;

    // Every reply carries the number of the flow it was sent for, so answers to
    // a replaced or finished flow are recognised and dropped.
    quint64 m_flow = 0;
    quint64 m_pollIdFlow = 0;
    bool m_flowRunning = false;
};

} // namespace tooling

#endif
