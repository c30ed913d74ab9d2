#include "skills/tokenrefresher.h"

#include "skills/clientprofile.h"
#include "skills/credentialstore.h"
#include "skills/secretmask.h"
#include "skills/tokenreplyparser.h"

#include <QByteArray>
#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>

#include <optional>

namespace skills {

namespace {

const char kXeroTokenUrl[] = "https://identity.xero.com/connect/token";

// Each reply remembers whose renewal it answers, so overlapping renewals
// never write into each other's client.
const char kClientProperty[] = "tallyforgeRefreshClient";
const char kServiceProperty[] = "tallyforgeRefreshService";
// The secrets a request carried, so an answer that echoes them can be cleaned
// before it is shown to anyone.
const char kSentSecretsProperty[] = "tallyforgeRefreshSecrets";

// A failure text may quote what the service received: a broker or proxy that
// echoes the request puts the refresh token or the API key into the message
// the user is shown, so failures pass through maskSecrets().

QByteArray formField(const char *name, const QString &value)
{
    return QByteArray(name) + '=' + QUrl::toPercentEncoding(value);
}

} // namespace

TokenRefresher::TokenRefresher(CredentialStore *store, QObject *parent)
    : QObject(parent)
    , store(store)
    , networkManager(new QNetworkAccessManager(this))
    , m_xeroTokenUrl(QUrl(QString::fromLatin1(kXeroTokenUrl)))
{
    // Every request carries a refresh token (and maybe the API key or the
    // client secret): a redirect may stay on its scheme, host and port but
    // never take them to another server.
    networkManager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

void TokenRefresher::setXeroTokenUrl(const QUrl &url)
{
    m_xeroTokenUrl = url;
}

void TokenRefresher::refreshTokens(const QString &clientName, const QString &serviceName,
                                   const QString &brokerUrl)
{
    // A name stored exactly as given wins over one that differs only in
    // letter case, so "acme" never renews Acme's tokens.
    const std::optional<ClientProfile> client =
        store ? store->clientForListedName(clientName) : std::optional<ClientProfile>();
    if (!client) {
        Q_EMIT refreshFailed(clientName, serviceName, tr("Client %1 not found").arg(clientName));
        return;
    }
    const auto found = client->services.constFind(serviceName);
    if (found == client->services.cend()) {
        Q_EMIT refreshFailed(clientName, serviceName,
                             tr("No %1 credentials for %2").arg(serviceName, clientName));
        return;
    }
    const ServiceCredential credential = found.value();
    if (credential.refreshToken.isEmpty()) {
        Q_EMIT refreshFailed(clientName, serviceName, tr("No refresh token available"));
        return;
    }

    pendingClient = clientName;
    pendingService = serviceName;

    if (serviceName == QLatin1String("xero")) {
        refreshXeroTokens(clientName, credential);
    } else if (serviceName == QLatin1String("deputy") || serviceName == QLatin1String("qbo")) {
        if (brokerUrl.isEmpty()) {
            Q_EMIT refreshFailed(clientName, serviceName, tr("Broker URL required for %1").arg(serviceName));
            return;
        }
        refreshViaBroker(clientName, serviceName, credential, brokerUrl);
    } else {
        Q_EMIT refreshFailed(clientName, serviceName, tr("Unsupported service: %1").arg(serviceName));
    }
}

void TokenRefresher::refreshXeroTokens(const QString &clientName, const ServiceCredential &credential)
{
    const QString service = QStringLiteral("xero");
    QString clientId = qEnvironmentVariable("XERO_CLIENT_ID");
    if (clientId.isEmpty())
        clientId = credential.clientId;
    if (clientId.isEmpty()) {
        Q_EMIT refreshFailed(clientName, service, tr("XERO_CLIENT_ID not configured"));
        return;
    }

    QNetworkRequest request(m_xeroTokenUrl);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    const QString secret = qEnvironmentVariable("XERO_CLIENT_SECRET");
    if (!secret.isEmpty()) {
        const QByteArray pair = QStringLiteral("%1:%2").arg(clientId, secret).toUtf8();
        request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Basic ") + pair.toBase64());
    }

    const QByteArray body = formField("grant_type", QStringLiteral("refresh_token")) + '&'
                            + formField("refresh_token", credential.refreshToken) + '&'
                            + formField("client_id", clientId);

    QNetworkReply *reply = networkManager->post(request, body);
    track(reply, clientName, service);
    reply->setProperty(kSentSecretsProperty, QStringList{credential.refreshToken, secret});
    connect(reply, &QNetworkReply::finished, this, &TokenRefresher::handleXeroRefreshReply);
}

void TokenRefresher::refreshViaBroker(const QString &clientName, const QString &serviceName,
                                      const ServiceCredential &credential, const QString &brokerUrl)
{
    QJsonObject payload;
    payload.insert(QStringLiteral("provider"), serviceName);
    payload.insert(QStringLiteral("refresh_token"), credential.refreshToken);
    if (serviceName == QLatin1String("qbo") && !credential.realmId.isEmpty())
        payload.insert(QStringLiteral("realm_id"), credential.realmId);
    if (serviceName == QLatin1String("deputy") && !credential.endpoint.isEmpty())
        payload.insert(QStringLiteral("endpoint"), credential.endpoint);
    const QString apiKey = store->getAPIKey(nullptr);
    if (!apiKey.isEmpty())
        payload.insert(QStringLiteral("api_key"), apiKey);

    QNetworkRequest request(QUrl(brokerUrl + QStringLiteral("/v1/token/refresh")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    QNetworkReply *reply =
        networkManager->post(request, QJsonDocument(payload).toJson(QJsonDocument::Indented));
    track(reply, clientName, serviceName);
    reply->setProperty(kSentSecretsProperty, QStringList{credential.refreshToken, apiKey});
    connect(reply, &QNetworkReply::finished, this, &TokenRefresher::handleBrokerRefreshReply);
}

void TokenRefresher::track(QNetworkReply *reply, const QString &clientName, const QString &serviceName)
{
    reply->setProperty(kClientProperty, clientName);
    reply->setProperty(kServiceProperty, serviceName);
}

void TokenRefresher::handleXeroRefreshReply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    const QString clientName = reply->property(kClientProperty).toString();
    const QString serviceName = reply->property(kServiceProperty).toString();

    // A failed request's body is not read.
    const bool failed = reply->error() != QNetworkReply::NoError;
    const TokenReply parsed = TokenReplyParser::parseXeroReply(
        failed, reply->errorString(), failed ? QByteArray() : reply->readAll(), QDateTime::currentDateTimeUtc());
    apply(clientName, serviceName, parsed, reply->property(kSentSecretsProperty).toStringList());
}

void TokenRefresher::handleBrokerRefreshReply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return;
    reply->deleteLater();

    const QString clientName = reply->property(kClientProperty).toString();
    const QString serviceName = reply->property(kServiceProperty).toString();

    const QByteArray body = reply->readAll();
    const TokenReply parsed = TokenReplyParser::parseBrokerReply(
        serviceName, reply->error() != QNetworkReply::NoError,
        reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), body,
        QDateTime::currentDateTimeUtc());
    apply(clientName, serviceName, parsed, reply->property(kSentSecretsProperty).toStringList());
}

void TokenRefresher::apply(const QString &clientName, const QString &serviceName, const TokenReply &parsed,
                           const QStringList &sentSecrets)
{
    if (parsed.failed()) {
        // Besides what was sent, the set's other secrets as stored now and the
        // API key: a hostile or broken service may quote any of them.
        QStringList secrets = sentSecrets;
        if (const std::optional<ClientProfile> client = store->clientForListedName(clientName)) {
            const auto set = client->services.constFind(serviceName);
            if (set != client->services.cend())
                secrets << set->clientSecret << set->refreshToken << set->accessToken << set->idToken;
        }
        secrets << store->getAPIKey(nullptr);
        Q_EMIT refreshFailed(clientName, serviceName, maskSecrets(parsed.error, secrets));
        return;
    }
    writeBack(clientName, serviceName, [&parsed](ServiceCredential &credential) {
        credential.accessToken = parsed.accessToken;
        if (!parsed.refreshToken.isEmpty())
            credential.refreshToken = parsed.refreshToken;
        if (parsed.setsTokenDetails || !parsed.expiresAt.isEmpty())
            credential.expiresAt = parsed.expiresAt;
        if (parsed.setsTokenDetails) {
            credential.scope = parsed.scope;
            credential.tokenType = parsed.tokenType;
            credential.idToken = parsed.idToken;
        }
        if (parsed.setsEndpoint)
            credential.endpoint = parsed.endpoint;
        if (parsed.setsRealmId)
            credential.realmId = parsed.realmId;
    });
}

void TokenRefresher::writeBack(const QString &clientName, const QString &serviceName,
                               const std::function<void(ServiceCredential &)> &update)
{
    const std::optional<ClientProfile> client = store->clientForListedName(clientName);
    if (!client) {
        Q_EMIT refreshFailed(clientName, serviceName, tr("Client disappeared during refresh"));
        return;
    }
    const QString storedName = client->name;

    // The change runs on the client's rows as they are in the file at this
    // moment, so sets other programs saved since our last load survive and a
    // client renamed or removed meanwhile is not brought back.
    bool refused = false;
    const auto change = [&](ClientProfile &stored, bool exists, QString *error) {
        if (!exists) {
            refused = true;
            *error = tr("Client disappeared during refresh");
            return false;
        }
        auto set = stored.services.find(serviceName);
        if (set == stored.services.end()) {
            refused = true;
            *error = tr("No %1 credentials for %2").arg(serviceName, clientName);
            return false;
        }
        update(set.value());
        return true;
    };

    QString error;
    if (!store->updateClient(storedName, change, &error)) {
        Q_EMIT refreshFailed(clientName, serviceName,
                             refused ? error : tr("Failed to save refreshed credentials: %1").arg(error));
        return;
    }
    Q_EMIT refreshSuccess(clientName, serviceName);
}

} // namespace skills
