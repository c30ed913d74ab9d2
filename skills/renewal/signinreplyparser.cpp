#include "skills/renewal/signinreplyparser.h"

#include "skills/common/controlcharacters.h"
#include "skills/net/secretmask.h"
#include "skills/net/serviceendpoints.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

namespace skills {

SignInReplyParser::StartReply SignInReplyParser::parseStartReply(QNetworkReply::NetworkError error,
                                                                 const QString &errorText, const QByteArray &body)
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
    // The user signs in to the service on that page: it must be encrypted,
    // unless it is the local stand-in broker's.
    if (!ServiceEndpoints::isSafe(page)) {
        reply.error = tr("Broker returned an authorization URL that is not encrypted (https): %1").arg(authUrl);
        return reply;
    }

    const QStringList segments =
        QUrl(pollUrl, QUrl::TolerantMode).path(QUrl::FullyDecoded).split(QLatin1Char('/'), Qt::SkipEmptyParts);
    // "." and ".." would name another resource once appended to the poll path.
    if (segments.isEmpty() || segments.last() == QLatin1String(".") || segments.last() == QLatin1String("..")) {
        reply.error = tr("Invalid poll URL format");
        return reply;
    }
    reply.authUrl = authUrl;
    reply.pollId = segments.last();
    return reply;
}

SignInReplyParser::PollReply SignInReplyParser::parsePollReply(QNetworkReply::NetworkError error,
                                                               const QString &errorText, const QByteArray &body)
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

    reply.statusLine =
        tr("Broker response: %1")
            .arg(QString::fromUtf8(QJsonDocument(maskSecretMembers(object)).toJson(QJsonDocument::Compact)));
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
    } else if (hasControlCharacters(reply.accessToken) || hasControlCharacters(reply.refreshToken)) {
        // Tokens end up in request headers, where a line break would start a
        // header of the broker's choosing.
        reply.error = tr("Broker returned a token that contains control characters");
        reply.accessToken.clear();
        reply.refreshToken.clear();
    }
    return reply;
}

} // namespace skills
