#include "tooling/brokeroauthmanager.h"

#include <QDesktopServices>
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

// Token values must never reach a status line, whatever member or depth the
// broker puts them at.
QJsonValue maskTokens(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key().endsWith(QLatin1String("token"), Qt::CaseInsensitive))
                it.value() = QStringLiteral("***");
            else
                it.value() = maskTokens(it.value());
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskTokens(*it);
        return array;
    }
    return value;
}

} // namespace

BrokerOAuthManager::BrokerOAuthManager(const QString &provider, const QString &brokerUrl, QObject *parent)
    : QObject(parent)
    , provider(provider)
    , brokerUrl(brokerUrl)
    , networkManager(new QNetworkAccessManager(this))
    , pollTimer(new QTimer(this))
{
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

bool BrokerOAuthManager::startOAuthFlow(const QString &clientName)
{
    currentClient = clientName;
    pollAttempts = 0;
    ++m_flow;
    m_flowRunning = true;

    QNetworkRequest request(QUrl(brokerUrl + QStringLiteral("/v1/auth/start")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QJsonObject body;
    body.insert(QStringLiteral("provider"), provider);
    body.insert(QStringLiteral("profile"), clientName);

    QNetworkReply *reply = networkManager->post(request, QJsonDocument(body).toJson(QJsonDocument::Indented));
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

void BrokerOAuthManager::handleStartReply()
{
    QNetworkReply *reply = takeCurrentReply();
    if (!reply)
        return;

    if (reply->error() != QNetworkReply::NoError) {
        failFlow(tr("Failed to start OAuth: %1").arg(reply->errorString()));
        return;
    }

    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isObject()) {
        failFlow(tr("Invalid response from broker"));
        return;
    }
    const QJsonObject object = document.object();
    const QString authUrl = object.value(QStringLiteral("auth_url")).toString();
    const QString pollUrl = object.value(QStringLiteral("poll_url")).toString();
    if (authUrl.isEmpty() || pollUrl.isEmpty()) {
        failFlow(tr("Broker did not return auth URL or poll URL"));
        return;
    }

    const QStringList segments = QUrl(pollUrl, QUrl::TolerantMode)
                                     .path(QUrl::FullyDecoded)
                                     .split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "." and ".." would name another resource once appended to the poll path.
    if (segments.isEmpty() || segments.last() == QLatin1String(".") || segments.last() == QLatin1String("..")) {
        failFlow(tr("Invalid poll URL format"));
        return;
    }
    pollId = segments.last();
    m_pollIdFlow = m_flow;

    Q_EMIT statusUpdate(tr("Opening browser for authorization..."));
    if (!QDesktopServices::openUrl(QUrl(authUrl, QUrl::TolerantMode))) {
        failFlow(tr("Failed to open browser. Please navigate to: %1").arg(authUrl));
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
    reply->setProperty(kFlowProperty, m_pollIdFlow);
    connect(reply, &QNetworkReply::finished, this, &BrokerOAuthManager::handlePollReply);
}

void BrokerOAuthManager::handlePollReply()
{
    QNetworkReply *reply = takeCurrentReply();
    if (!reply)
        return;

    if (reply->error() == QNetworkReply::ContentNotFoundError)
        return;
    if (reply->error() != QNetworkReply::NoError) {
        failFlow(tr("Polling failed: %1").arg(reply->errorString()));
        return;
    }

    const QJsonDocument document = QJsonDocument::fromJson(reply->readAll());
    if (!document.isObject()) {
        failFlow(tr("Invalid token response from broker"));
        return;
    }
    const QJsonObject object = document.object();
    if (object.value(QStringLiteral("status")).toString() == QLatin1String("pending"))
        return;

    const QString client = currentClient;
    endFlow();
    Q_EMIT statusUpdate(tr("Broker response: %1")
                            .arg(QString::fromUtf8(QJsonDocument(maskTokens(object).toObject())
                                                       .toJson(QJsonDocument::Compact))));

    const QString accessToken = object.value(QStringLiteral("access_token")).toString();
    const QString refreshToken = object.value(QStringLiteral("refresh_token")).toString();
    const QString expiresAt = object.value(QStringLiteral("expires_at")).toString();
    const QString realmId = object.value(QStringLiteral("realmId")).toString();
    const QString endpoint = object.value(QStringLiteral("endpoint")).toString();

    if (!accessToken.isEmpty() && !refreshToken.isEmpty()) {
        Q_EMIT statusUpdate(tr("Authorization successful!"));
        Q_EMIT oauthSuccess(client, accessToken, refreshToken, expiresAt, realmId, endpoint);
        return;
    }
    const QString yes = tr("YES");
    const QString no = tr("NO");
    Q_EMIT oauthError(tr("Broker returned incomplete token data. access_token present: %1, refresh_token present: %2")
                          .arg(accessToken.isEmpty() ? no : yes, refreshToken.isEmpty() ? no : yes));
}

} // namespace tooling
