// Layer skills/checks: may include every skills folder but skillfiles.
#ifndef SKILLS_CONNECTIONCHECK_H
#define SKILLS_CONNECTIONCHECK_H

#include "skills/checks/checkresult.h"
#include "skills/common/renewalcause.h"
#include "skills/net/requestsender.h"

#include <QObject>
#include <QPointer>
#include <QString>

namespace skills {

class CredentialStore;
class ServiceCheck;
class TokenRefresher;

/*! \brief Asks a service whether a client's stored credential set works, with
 *  one read-only request, and says what it answered.
 *
 * What is asked, and what the answer must say, is the service's own
 * (ServiceCheckFactory::create()): "qbo" asks for the stored company, "xero" for the
 * organisations the token reaches, "deputy" for the user the token belongs
 * to. A refused token (401) is renewed once through the caller's refresher
 * and the request sent once more; after that the outcome is final. A failed
 * renewal ends the check with the renewal's cause: only a dead grant asks for
 * a new sign-in. No answer, 429 or 5xx is a temporary failure. A check that
 * reaches the service ends a temporary failure in the renewal log. Each
 * start() ends in one finished().
 */
class ConnectionCheck : public QObject
{
    Q_OBJECT

public:
    using Outcome = CheckResult::Outcome;
    using Result = CheckResult;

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

    /*! CheckResult::outcomeName(). */
    static QString outcomeName(Outcome outcome) { return CheckResult::outcomeName(outcome); }

Q_SIGNALS:
    void finished(const QString &clientName, const QString &service, const skills::CheckResult &result);

private:
    void send();
    void handleReply(quint64 run, const RequestSender::Answer &reply);
    void handleRenewal(const QString &clientName, const QString &service, RenewalCause cause, const QString &message);
    void finish(Outcome outcome, const QString &message, const QString &answer = QString());
    void finish(const CheckResult &result) { finish(result.outcome, result.message, result.answer); }
    QString serviceName() const;

    CredentialStore *m_store;
    QPointer<TokenRefresher> m_refresher;
    ServiceCheck *m_serviceCheck = nullptr;
    QString m_brokerUrl;
    int m_requestTimeoutMs = RequestSender::defaultTimeoutMs;

    QString m_client;
    QString m_service;
    quint64 m_run = 0;
    bool m_running = false;
    bool m_renewed = false;
    bool m_awaitingRenewal = false;
};

} // namespace skills

#endif
