#ifndef SKILLS_SERVICECHECK_H
#define SKILLS_SERVICECHECK_H

#include "skills/checks/checkresult.h"
#include "skills/net/requestsender.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QUrl;

namespace skills {

class CredentialStore;
struct ServiceCredential;

/*! \brief The service's part of a connection check: what to ask it with one
 *  client's stored set, and what its answer says.
 *
 * The connection check around it handles everything the services share: the
 * stored set, the token, a refusal and its one renewal, error statuses and
 * masking. One of these lives for one check of one client.
 */
class ServiceCheck : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const RequestSender::Answer &answer)>;

    ServiceCheck(const QString &client, CredentialStore *store, int timeoutMs, QObject *parent);

    /*! Why \a set cannot be asked about, found before its token is looked at;
     *  nothing when it can. */
    virtual std::optional<CheckResult> refusal(const ServiceCredential &set) const;
    /*! Sends the question with \a set's access token, \a done receiving the
     *  answer; the outcome instead when nothing could be sent. */
    virtual std::optional<CheckResult> ask(const ServiceCredential &set, const Done &done) = 0;
    /*! What a successful answer with \a body says. */
    virtual CheckResult judge(const QByteArray &body) = 0;

protected:
    static CheckResult result(CheckResult::Outcome outcome, const QString &message, const QString &answer = QString());
    /*! Asks \a url with \a accessToken as the bearer, for a JSON answer. */
    void askWithToken(const QUrl &url, const QString &accessToken, const Done &done);

    QString m_client;
    CredentialStore *m_store;
    int m_timeoutMs;

private:
    RequestSender *m_sender = nullptr;
};

} // namespace skills

#endif
