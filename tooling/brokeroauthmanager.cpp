#include "tooling/brokeroauthmanager.h"

#include "skills/replyguard.h"
#include "skills/secretmask.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringList>
#include <QTimer>
#include <QUrl>


namespace tooling {

namespace {

const char kFlowProperty[] = "tallyforgeOAuthFlow";

// Tokens, and the odd client secret or API key a broker might add, by the
// member that carries them.
bool isSecretMember(const QString &name)
{
    return name.endsWith(QLatin1String("token"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String("secret"), Qt::CaseInsensitive)
        || name.endsWith(QLatin1String("api_key"), Qt::CaseInsensitive)
        || name.compare(QLatin1String("apikey"), Qt::CaseInsensitive) == 0;
}

void collectSecrets(const QJsonValue &value, QStringList *secrets)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isSecretMember(it.key()) && it.value().isString()) {
                secrets->append(it.value().toString());
            } else {
                collectSecrets(it.value(), secrets);
            }
        }
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array)
            collectSecrets(item, secrets);
    }
}

// Token values must never reach a status line, whatever member or depth the
// broker puts them at, nor when it quotes one again in another member.
QJsonValue maskTokens(const QJsonValue &value, const QStringList &secrets)
{
    if (value.isObject()) {
        const QJsonObject object = value.toObject();
        QJsonObject masked;
        for (auto it = object.begin(); it != object.end(); ++it) {
            masked.insert(it.key(),
                          isSecretMember(it.key()) ? QJsonValue(skills::secretMask()) : maskTokens(it.value(), secrets));
        }
        return masked;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskTokens(*it, secrets);
        return array;
    }
    if (value.isString())
        return skills::maskSecrets(value.toString(), secrets);
    return value;
}

QJsonObject maskTokens(const QJsonObject &object)
{
    QStringList secrets;
    collectSecrets(object, &secrets);
    return maskTokens(QJsonValue(object), secrets).toObject();
}

// The local stand-in broker serves its consent page over plain http; any
// other page must be encrypted, as the user signs in to the service there.
bool isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

// The reason a guarded reply failed: the guard's when it stopped the reply,
// so the user reads "did not answer" rather than "operation canceled".
QString failureText(const QNetworkReply *reply)
{
    const QString stopped = skills::ReplyGuard::failure(reply);
    return stopped.isEmpty() ? reply->errorString() : stopped;
}

} // namespace

BrokerOAuthManager::BrokerOAuthManager(const QString &provider, const QString &brokerUrl, QObject *parent)
    : QObject(parent)
    , provider(provider)
    , brokerUrl(brokerUrl)
    , networkManager(new QNetworkAccessManager(this))
    , pollTimer(new QTimer(this))
    , m_requestTimeoutMs(skills::ReplyGuard::defaultTimeoutMs)
{
    // Poll answers hand out tokens: only the broker itself may give them, so
    // a redirect to another server is an error, not a new source.
    networkManager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // Single shot, started again by each answer that says "keep polling": a
    // slow broker then never has more than one poll of a flow to answer.
    pollTimer->setSingleShot(true);
    pollTimer->setInterval(1000);
    connect(pollTimer, &QTimer::timeout, this, &BrokerOAuthManager::pollForTokens);
}

void BrokerOAuthManager::setPollInterval(int msec)
{
    pollTimer->setInterval(msec);
}

int BrokerOAuthManager::pollInterval() const
{
    return pollTimer->interval();
}

void BrokerOAuthManager::setRequestTimeout(int msec)
{
    m_requestTimeoutMs = msec;
}

int BrokerOAuthManager::requestTimeout() const
{
    return m_requestTimeoutMs;
}

bool BrokerOAuthManager::startOAuthFlow(const QString &clientName)
{
    currentClient = clientName;
    pollAttempts = 0;
    ++m_flow;
    m_flowRunning = true;
    // The replaced flow polls no more; an answer still on its way is dropped.
    pollTimer->stop();

    QNetworkRequest request(QUrl(brokerUrl + QStringLiteral("/v1/auth/start")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QJsonObject body;
    body.insert(QStringLiteral("provider"), provider);
    body.insert(QStringLiteral("profile"), clientName);

    QNetworkReply *reply = networkManager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
    skills::ReplyGuard::watch(reply, m_requestTimeoutMs);
    reply->setProperty(kFlowProperty, m_flow);
    connect(reply, &QNetworkReply::finished, this, &BrokerOAuthManager::handleStartReply);

    Q_EMIT statusUpdate(tr("Contacting OAuth broker..."));
    return true;
}

QNetworkReply *BrokerOAuthManager::takeCurrentReply()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply)
        return nullptr;
    reply->deleteLater();
    if (!m_flowRunning || reply->property(kFlowProperty).toULongLong() != m_flow)
        return nullptr;
    return reply;
}

void BrokerOAuthManager::endFlow()
{
    pollTimer->stop();
    m_flowRunning = false;
}

void BrokerOAuthManager::failFlow(const QString &message)
{
    endFlow();
    Q_EMIT oauthError(message);
}

BrokerOAuthManager::StartReply BrokerOAuthManager::parseStartReply(QNetworkReply::NetworkError error,
                                                                 const QString &errorText,
                                                                 const QByteArray &body)
{
    StartReply reply;
    if (error != QNetworkReply::NoError) {
        reply.error = tr("Failed to start OAuth: %1").arg(errorText);
        return reply;
    }

    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        reply.error = tr("Invalid response from broker");
        return reply;
    }
    const QJsonObject object = document.object();
    const QString authUrl = object.value(QStringLiteral("auth_url")).toString();
    const QString pollUrl = object.value(QStringLiteral("poll_url")).toString();
    if (authUrl.isEmpty() || pollUrl.isEmpty()) {
        reply.error = tr("Broker did not return auth URL or poll URL");
        return reply;
    }

    // The page is handed to the desktop to open: only a web page may come from
    // the broker, never a local file or another program's URL scheme.
    const QUrl page(authUrl, QUrl::TolerantMode);
    const QString scheme = page.scheme().toLower();
    if ((scheme != QLatin1String("https") && scheme != QLatin1String("http")) || page.host().isEmpty()) {
        reply.error = tr("Broker returned an authorization URL that is not a web page: %1").arg(authUrl);
        return reply;
    }
    if (scheme == QLatin1String("http") && !isLoopbackHost(page.host())) {
        reply.error = tr("Broker returned an authorization URL that is not encrypted (https): %1").arg(authUrl);
        return reply;
    }

    const QStringList segments = QUrl(pollUrl, QUrl::TolerantMode)
                                     .path(QUrl::FullyDecoded)
                                     .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "." and ".." would name another resource once appended to the poll path.
    if (segments.isEmpty() || segments.last() == QLatin1String(".") || segments.last() == QLatin1String("..")) {
        reply.error = tr("Invalid poll URL format");
        return reply;
    }
    reply.authUrl = authUrl;
    reply.pollId = segments.last();
    return reply;
}

void BrokerOAuthManager::handleStartReply()
{
    QNetworkReply *reply = takeCurrentReply();
    if (!reply)
        return;

    const QNetworkReply::NetworkError error = reply->error();
    const StartReply parsed = parseStartReply(error, failureText(reply),
                                              error == QNetworkReply::NoError ? reply->readAll() : QByteArray());
    if (!parsed.error.isEmpty()) {
        failFlow(parsed.error);
        return;
    }
    pollId = parsed.pollId;
    m_pollIdFlow = m_flow;

    Q_EMIT statusUpdate(tr("Opening browser for authorization..."));
    if (!QDesktopServices::openUrl(QUrl(parsed.authUrl, QUrl::TolerantMode))) {
        failFlow(tr("Failed to open browser. Please navigate to: %1").arg(parsed.authUrl));
        return;
    }
    Q_EMIT statusUpdate(tr("Waiting for authorization (check your browser)..."));
    pollTimer->start();
}

void BrokerOAuthManager::pollForTokens()
{
    const int attempt = pollAttempts;
    pollAttempts = attempt + 1;
    if (attempt >= maxPollAttempts) {
        failFlow(tr("Authorization timeout. Please try again."));
        return;
    }

    // The id is one path segment: encoded, a "/", "?" or "#" in it cannot
    // change the path, query or fragment of the request.
    const QString target = brokerUrl + QStringLiteral("/v1/auth/poll/")
                         + QString::fromLatin1(QUrl::toPercentEncoding(pollId));
    QNetworkReply *reply = networkManager->get(QNetworkRequest(QUrl(target)));
    skills::ReplyGuard::watch(reply, m_requestTimeoutMs);
    reply->setProperty(kFlowProperty, m_pollIdFlow);
    connect(reply, &QNetworkReply::finished, this, &BrokerOAuthManager::handlePollReply);
}

BrokerOAuthManager::PollReply BrokerOAuthManager::parsePollReply(QNetworkReply::NetworkError error,
                                                               const QString &errorText,
                                                               const QByteArray &body)
{
    PollReply reply;
    // The broker answers 404 until the user has finished in the browser.
    if (error == QNetworkReply::ContentNotFoundError) {
        reply.keepPolling = true;
        return reply;
    }
    if (error != QNetworkReply::NoError) {
        reply.error = tr("Polling failed: %1").arg(errorText);
        return reply;
    }

    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (!document.isObject()) {
        reply.error = tr("Invalid token response from broker");
        return reply;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("status")).toString() == QLatin1String("pending")) {
        reply.keepPolling = true;
        return reply;
    }

    reply.statusLine = tr("Broker response: %1")
                           .arg(QString::fromUtf8(QJsonDocument(maskTokens(object))
                                                      .toJson(QJsonDocument::Compact)));
    reply.accessToken = object.value(QStringLiteral("access_token")).toString();
    reply.refreshToken = object.value(QStringLiteral("refresh_token")).toString();
    reply.expiresAt = object.value(QStringLiteral("expires_at")).toString();
    reply.realmId = object.value(QStringLiteral("realmId")).toString();
    reply.endpoint = object.value(QStringLiteral("endpoint")).toString();

    if (reply.accessToken.isEmpty() || reply.refreshToken.isEmpty()) {
        const QString yes = tr("YES");
        const QString no = tr("NO");
        reply.error = tr("Broker returned incomplete token data. access_token present: %1, refresh_token present: %2")
                          .arg(reply.accessToken.isEmpty() ? no : yes, reply.refreshToken.isEmpty() ? no : yes);
    } else if (skills::hasControlCharacters(reply.accessToken) || skills::hasControlCharacters(reply.refreshToken)) {
        // Tokens end up in request headers, where a line break would start a
        // header of the broker's choosing.
        reply.error = tr("Broker returned a token that contains control characters");
        reply.accessToken.clear();
        reply.refreshToken.clear();
    }
    return reply;
}

void BrokerOAuthManager::handlePollReply()
{
    QNetworkReply *reply = takeCurrentReply();
    if (!reply)
        return;

    const QNetworkReply::NetworkError error = reply->error();
    const PollReply parsed = parsePollReply(error, failureText(reply),
                                            error == QNetworkReply::NoError ? reply->readAll() : QByteArray());
    if (parsed.keepPolling) {
        pollTimer->start();
        return;
    }
    if (parsed.statusLine.isEmpty()) {
        failFlow(parsed.error);
        return;
    }

    const QString client = currentClient;
    endFlow();
    Q_EMIT statusUpdate(parsed.statusLine);
    if (!parsed.error.isEmpty()) {
        Q_EMIT oauthError(parsed.error);
        return;
    }
    Q_EMIT statusUpdate(tr("Authorization successful!"));
    Q_EMIT oauthSuccess(client, parsed.accessToken, parsed.refreshToken, parsed.expiresAt, parsed.realmId,
                        parsed.endpoint);
}

} // namespace tooling
