/*
 * Gives the service checks what they share: a refusal() that accepts every set, the result()
 * builder, and askWithToken(). askWithToken() sends a bearer-token GET that asks for JSON through
 * one RequestSender, created on first use. Subclasses supply ask() and judge().
 */
#include "skills/checks/servicecheck.h"

#include <QNetworkRequest>
#include <QUrl>

namespace skills {

ServiceCheck::ServiceCheck(const QString &client, CredentialStore *store, int timeoutMs, QObject *parent)
    : QObject(parent)
    , m_client(client)
    , m_store(store)
    , m_timeoutMs(timeoutMs)
{ }

std::optional<CheckResult> ServiceCheck::refusal(const ServiceCredential &set) const
{
    Q_UNUSED(set);
    return std::nullopt;
}

CheckResult ServiceCheck::result(CheckResult::Outcome outcome, const QString &message, const QString &answer)
{
    CheckResult made;
    made.outcome = outcome;
    made.message = message;
    made.answer = answer;
    return made;
}

void ServiceCheck::askWithToken(const QUrl &url, const QString &accessToken, const Done &done)
{
    // The sender is made once with the timeout given at construction, and reused when the request
    // is sent again after a renewal.
    if (!m_sender) {
        m_sender = new RequestSender(this);
        m_sender->setTimeout(m_timeoutMs);
    }
    QNetworkRequest request{url};
    // The token goes into the header as UTF-8; ConnectionCheck refuses tokens with control
    // characters before this is reached.
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    m_sender->get(request, this, done);
}

} // namespace skills
