#ifndef TOOLING_BROKEROAUTHMANAGER_H
#define TOOLING_BROKEROAUTHMANAGER_H

#include <QObject>
#include <QString>

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace tooling {

/*! \brief Runs one client's browser sign-in to one service through the OAuth
 *  broker: asks the broker to start, opens the authorisation page in the
 *  desktop browser and polls until the tokens arrive.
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

    /*! Time between two polls (1000 ms unless changed). */
    void setPollInterval(int msec);
    int pollInterval() const;

    /*! Polls a flow sends before it gives up. */
    static constexpr int maxPollAttempts = 120;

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

    // Every reply carries the number of the flow it was sent for, so answers to
    // a replaced or finished flow are recognised and dropped.
    quint64 m_flow = 0;
    quint64 m_pollIdFlow = 0;
    bool m_flowRunning = false;
};

} // namespace tooling

#endif
