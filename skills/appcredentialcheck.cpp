/*
 * Checks whether a token endpoint accepts an OAuth client ID and secret by posting a refresh-token
 * grant that carries a fixed probe token instead of a real one. start() picks the endpoint by
 * service key. It reports NotChecked inside the call for services it cannot ask, for missing input
 * and for an empty endpoint URL. Otherwise it posts through its own network manager, and the
 * reply's OAuth error code decides the outcome in the finished handler. Every result leaves
 * through finish() as a finished() signal.
 */
#include "skills/appcredentialcheck.h"

#include "skills/replyguard.h"
#include "skills/secretmask.h"
#include "skills/servicecatalog.h"
#include "skills/serviceendpoints.h"
#include "skills/servicereplytext.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

namespace skills {

// The timeout starts at ReplyGuard's default until setRequestTimeout() changes it.
AppCredentialCheck::AppCredentialCheck(QObject *parent)
    : QObject(parent)
    , m_networkManager(new QNetworkAccessManager(this))
    , m_requestTimeoutMs(ReplyGuard::defaultTimeoutMs)
{
    // The request carries the client secret: never to another server.
    m_networkManager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

void AppCredentialCheck::setRequestTimeout(int msec)
{
    // Read in start(), so only requests started after this call use the new value.
    m_requestTimeoutMs = msec;
}

// A constant, so every check sends the same value.
QString AppCredentialCheck::probeRefreshToken()
{
    return QStringLiteral("tallyforge-credential-check-not-a-token");
}

void AppCredentialCheck::start(const QString &service, const QString &clientId, const QString &clientSecret)
{
    // setupName can be empty; only the first message below falls back to the display name.
    const QString name = ServiceCatalog::find(service).setupName;
    ServiceEndpoints::Endpoint endpoint;
    // Only these two keys have a token endpoint here; any other key, Deputy included, ends
    // NotChecked without sending anything.
    if (service == ServiceCatalog::Xero) {
        endpoint = ServiceEndpoints::XeroToken;
    } else if (service == ServiceCatalog::QuickBooksApp) {
        endpoint = ServiceEndpoints::IntuitToken;
    } else {
        finish(service, ConnectionCheck::Outcome::NotChecked,
               tr("%1 offers no way to check a client ID and secret")
                   .arg(name.isEmpty() ? ServiceCatalog::displayNameOf(service) : name));
        return;
    }
    // Checked before the URL, so an empty field never leads to a request.
    if (clientId.isEmpty() || clientSecret.isEmpty()) {
        finish(service, ConnectionCheck::Outcome::NotChecked, tr("Both a client ID and a secret are needed to ask %1").arg(name));
        return;
    }
    const QString url = ServiceEndpoints::url(endpoint);
    // An empty URL ends the check as NotChecked, and nothing is posted.
    if (url.isEmpty()) {
        finish(service, ConnectionCheck::Outcome::NotChecked,
               tr("The address of %1's token endpoint is not a safe one; nothing was sent").arg(name));
        return;
    }

    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    // HTTP Basic with each part form-encoded, as RFC 6749 section 2.3.1 asks.
    const QByteArray pair = QUrl::toPercentEncoding(clientId) + ':' + QUrl::toPercentEncoding(clientSecret);
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Basic ") + pair.toBase64());
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(probeRefreshToken());

    QNetworkReply *reply = m_networkManager->post(request, body);
    ReplyGuard::watch(reply, m_requestTimeoutMs);
    // The secret is captured only so it can be masked out of the service's reply text.
    connect(reply, &QNetworkReply::finished, this, [this, reply, service, name, clientSecret] {
        // Deleted once control returns to the event loop, so reading it below is still valid.
        reply->deleteLater();
        const ReplyGuard::Answer reached = ReplyGuard::read(reply);
        const int status = reached.httpStatus;
        // A status of 0 is treated as no HTTP answer: NotChecked, with the error text from
        // ReplyGuard.
        if (status == 0) {
            finish(service, ConnectionCheck::Outcome::NotChecked,
                   tr("Could not reach %1 to check the client ID and secret: %2").arg(name, reached.error));
            return;
        }
        const QByteArray &answer = reached.body;
        const QString code = ServiceReplyText::oauthError(answer);
        // invalid_grant means client authentication passed and only the probe token was rejected.
        if (code == QLatin1String("invalid_grant")) {
            finish(service, ConnectionCheck::Outcome::Ok,
                   tr("%1 accepted the client ID and secret").arg(name));
        } else if (code == QLatin1String("invalid_client") || code == QLatin1String("unauthorized_client")) {
            finish(service, ConnectionCheck::Outcome::Failed,
                   tr("%1 refused the client ID or secret (%2)").arg(name, code));
        } else {
            // Any other answer, including a success or a reply without an error code, is Failed.
            // The text passes through maskSecrets in case the service echoed the secret.
            finish(service, ConnectionCheck::Outcome::Failed,
                   maskSecrets(tr("%1 answered %2: %3")
                                   .arg(name, QString::number(status), ServiceReplyText::describe(answer)),
                               {clientSecret}));
        }
    });
}

void AppCredentialCheck::finish(const QString &service, ConnectionCheck::Outcome outcome, const QString &message)
{
    // answer stays empty; this check has no company or user to name.
    ConnectionCheck::Result result;
    result.outcome = outcome;
    result.message = message;
    Q_EMIT finished(service, result);
}

} // namespace skills
