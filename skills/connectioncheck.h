#ifndef SKILLS_CONNECTIONCHECK_H
#define SKILLS_CONNECTIONCHECK_H

#include "skills/replyguard.h"

#include <QMetaType>
#include <QObject>
#include <QPointer>
#include <QString>

class QNetworkAccessManager;

namespace skills {

class CredentialStore;
class TokenRefresher;

namespace qbo {
class QuickBooksClient;
}

/*! \brief Asks a service whether a client's stored credential set works, with
 *  one read-only request, and says what it answered.
 *
 * "qbo": the company information of the stored realm (production, or the
 * sandbox when the set's environment says "sandbox"); "xero": the
 * organisations the token is connected to, which must include the stored
 * tenant (with none stored and exactly one listed, its id is stored); "deputy":
 * the user the token belongs to, at the stored endpoint, which must be an https
 * host under deputy.com. A refused token (401) is renewed once through the
 * caller's refresher and the request sent once more; after that the outcome is
 * final. Each start() ends in one finished().
 */
class ConnectionCheck : public QObject
{
    Q_OBJECT

public:
    enum class Outcome {
        Ok,             // the service answered and accepted the credentials
        NeedsReconnect, // the token was refused and could not be renewed
        Failed,         // network, refusal, server error or a reply not as the service sends
        NotChecked,     // nothing was asked; the message says why
    };
    Q_ENUM(Outcome)

    struct Result
    {
        Outcome outcome = Outcome::NotChecked;
        /*! What the service named: the company, organisations or user. */
        QString answer;
        /*! One sentence for the operator; never a token or secret. */
        QString message;
    };

    ConnectionCheck(CredentialStore *store, TokenRefresher *refresher, QObject *parent = nullptr);

    /*! The broker renewals of "qbo" and "deputy" go through; the built-in
     *  (or TALLYFORGE_ENDPOINTS) address unless changed. */
    void setBrokerUrl(const QString &brokerUrl);
    /*! How long one request may take (30 s unless changed). */
    void setRequestTimeout(int msec);

    bool isRunning() const { return m_running; }

    /*! Checks \a clientName's \a service set. A check started while another
     *  runs replaces it; the replaced one reports nothing more. */
    void start(const QString &clientName, const QString &service);

    /*! "Ok", "needs reconnect", "failed" or "not checked". */
    static QString outcomeName(Outcome outcome);

Q_SIGNALS:
    void finished(const QString &clientName, const QString &service, const skills::ConnectionCheck::Result &result);

private:
    void send();
    void handleReply(quint64 run, const ReplyGuard::Answer &reply);
    void handleRenewal(const QString &clientName, const QString &service, bool renewed, const QString &message);
    void judge(const QByteArray &body);
    void finish(Outcome outcome, const QString &message, const QString &answer = QString());
    QString serviceName() const;

    CredentialStore *m_store;
    QPointer<TokenRefresher> m_refresher;
    QNetworkAccessManager *m_networkManager;
    qbo::QuickBooksClient *m_quickBooks = nullptr;
    QString m_brokerUrl;
    int m_requestTimeoutMs;

    QString m_client;
    QString m_service;
    quint64 m_run = 0;
    bool m_running = false;
    bool m_renewed = false;
    bool m_awaitingRenewal = false;
};

} // namespace skills

Q_DECLARE_METATYPE(skills::ConnectionCheck::Result)

#endif
