/*
 * Builds the request and body that renew a token, either sent straight to a Xero token URL as a
 * form post or through a broker as a JSON post. sentSecrets collects each secret value placed into
 * the request. The Xero form authenticates the app with a Basic header when it has a secret. The
 * broker payload adds the realm id, endpoint and API key only where they apply.
 */
#include "skills/renewal/refreshrequest.h"

#include "skills/net/brokerendpoints.h"
#include "skills/net/oauthclientauth.h"
#include "skills/services/servicecatalog.h"
#include "skills/services/xeroappcredentials.h"
#include "skills/store/servicecredential.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace skills {

namespace {

// The value is escaped in everything outside the unreserved set, so "&", "=" or "+" in a token
// cannot split the form: "a+b" is sent as "a%2Bb". The name goes in raw.
QByteArray formField(const char *name, const QString &value)
{
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

} // namespace

RefreshRequest RefreshRequest::forXero(const ServiceCredential &current, const XeroAppCredentials &app,
                                       const QUrl &tokenUrl)
{
    RefreshRequest out;
    // The refresh token always leads sentSecrets. The client secret joins only when it goes into
    // the header, and the client ID never does.
    out.sentSecrets << current.refreshToken;
    out.request.setUrl(tokenUrl);
    out.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    out.request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    out.body = formField("grant_type", QStringLiteral("refresh_token")) + '&'
        + formField("refresh_token", current.refreshToken);
    if (app.clientSecret.isEmpty()) {
        // A public app names itself in the body and proves nothing more.
        out.body += '&' + formField("client_id", app.clientId);
    } else {
        out.request.setRawHeader(QByteArrayLiteral("Authorization"),
                                 OAuthClientAuth::basicHeader(app.clientId, app.clientSecret));
        out.sentSecrets << app.clientSecret;
    }
    return out;
}

RefreshRequest RefreshRequest::forBroker(const QString &service, const ServiceCredential &current,
                                         const QString &brokerUrl, const QString &apiKey)
{
    RefreshRequest out;
    out.sentSecrets << current.refreshToken;
    QJsonObject payload;
    payload.insert(QStringLiteral("provider"), service);
    payload.insert(QStringLiteral("refresh_token"), current.refreshToken);
    // The realm id goes only with the QuickBooks set and only when one is stored. The endpoint
    // goes only with Deputy.
    if (service == ServiceCatalog::QuickBooksConnection && !current.realmId.isEmpty())
        payload.insert(QStringLiteral("realm_id"), current.realmId);
    if (service == ServiceCatalog::Deputy && !current.endpoint.isEmpty())
        payload.insert(QStringLiteral("endpoint"), current.endpoint);
    // An empty key is left out of both the payload and sentSecrets.
    if (!apiKey.isEmpty()) {
        payload.insert(QStringLiteral("api_key"), apiKey);
        out.sentSecrets << apiKey;
    }
    out.request.setUrl(BrokerEndpoints::tokenRefresh(brokerUrl));
    out.request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    out.body = QJsonDocument(payload).toJson(QJsonDocument::Indented);
    return out;
}

} // namespace skills
