/*
 * Probes a token endpoint for whether it accepts an OAuth client ID and secret, sending a
 * refresh-token grant with a fixed token that cannot be valid. start() ends with NotChecked inside
 * the call for unknown services, empty input or an empty endpoint URL. Otherwise the request goes
 * through the RequestSender this object owns, and the callback maps the reply's OAuth error code
 * to an outcome. Each result reaches callers through finish() as one finished() signal.
 */
#include "skills/checks/appcredentialcheck.h"

#include "skills/net/oauthclientauth.h"
#include "skills/net/requestsender.h"
#include "skills/net/secretmask.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"
#include "skills/net/servicereplytext.h"

#include <QNetworkRequest>
#include <QUrl>

namespace skills {

// The sender is a child, so it is deleted with this check.
AppCredentialCheck::AppCredentialCheck(QObject *parent)
    : QObject(parent)
    , m_sender(new RequestSender(this))
{ }

void AppCredentialCheck::setRequestTimeout(int msec)
{
    // Passed straight to the sender; the sender's own default holds until this is called.
    m_sender->setTimeout(msec);
}

QString AppCredentialCheck::probeRefreshToken()
{
    return QStringLiteral("tallyforge-credential-check-not-a-token");
}

void AppCredentialCheck::start(const QString &service, const QString &clientId, const QString &clientSecret)
{
    const QString name = ServiceCatalog::find(service).setupName;
    ServiceEndpoints::Endpoint endpoint;
    // Only Xero and the QuickBooks app key are probed; any other key is NotChecked without a
    // request.
    if (service == ServiceCatalog::Xero) {
        endpoint = ServiceEndpoints::XeroToken;
    } else if (service == ServiceCatalog::QuickBooksApp) {
        endpoint = ServiceEndpoints::IntuitToken;
    } else {
        finish(service, CheckResult::Outcome::NotChecked,
               tr("%1 offers no way to check a client ID and secret")
                   .arg(name.isEmpty() ? ServiceCatalog::displayNameOf(service) : name));
        return;
    }
    // Checked before the URL, so an empty field never leads to a request.
    if (clientId.isEmpty() || clientSecret.isEmpty()) {
        finish(service, CheckResult::Outcome::NotChecked,
               tr("Both a client ID and a secret are needed to ask %1").arg(name));
        return;
    }
    const QString url = ServiceEndpoints::url(endpoint);
    // An empty URL ends the check as NotChecked before anything is built or sent.
    if (url.isEmpty()) {
        finish(service, CheckResult::Outcome::NotChecked,
               tr("The address of %1's token endpoint is not a safe one; nothing was sent").arg(name));
        return;
    }

    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    // Encoded exactly as the renewal will send them, so what passes here passes there.
    request.setRawHeader(QByteArrayLiteral("Authorization"), OAuthClientAuth::basicHeader(clientId, clientSecret));
    const QByteArray body = "grant_type=refresh_token&refresh_token=" + QUrl::toPercentEncoding(probeRefreshToken());

    // The secret is captured only to mask it from the reply text.
    m_sender->postOnce(request, body, this, [this, service, name, clientSecret](const RequestSender::Answer &reached) {
        const int status = reached.httpStatus;
        // Status 0 counts as no answer and gives NotChecked, not Failed.
        if (status == 0) {
            finish(service, CheckResult::Outcome::NotChecked,
                   tr("Could not reach %1 to check the client ID and secret: %2").arg(name, reached.error));
            return;
        }
        const QByteArray &answer = reached.body;
        const QString code = ServiceReplyText::oauthError(answer);
        // invalid_grant means the endpoint got past client authentication and refused only the
        // probe token.
        if (code == QLatin1String("invalid_grant")) {
            finish(service, CheckResult::Outcome::Ok, tr("%1 accepted the client ID and secret").arg(name));
        } else if (code == QLatin1String("invalid_client") || code == QLatin1String("unauthorized_client")) {
            finish(service, CheckResult::Outcome::Failed,
                   tr("%1 refused the client ID or secret (%2)").arg(name, code));
        } else {
            // Any other reply, a success included, is Failed, and the secret is masked in case the
            // service echoed it.
            finish(service, CheckResult::Outcome::Failed,
                   maskSecrets(
                       tr("%1 answered %2: %3").arg(name, QString::number(status), ServiceReplyText::describe(answer)),
                       {clientSecret}));
        }
    });
}

void AppCredentialCheck::finish(const QString &service, CheckResult::Outcome outcome, const QString &message)
{
    // answer stays empty; only the outcome and message are set.
    CheckResult result;
    result.outcome = outcome;
    result.message = message;
    Q_EMIT finished(service, result);
}

} // namespace skills
