#include "skills/tokenreplyparser.h"

#include "skills/controlcharacters.h"
#include "skills/servicecatalog.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>

namespace skills {

namespace {

// Parses a reply body; false when it is not a JSON object.
bool parseObject(const QByteArray &body, QJsonObject *object)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return false;
    *object = document.object();
    return true;
}

TokenReply failure(const QString &message)
{
    TokenReply reply;
    reply.isFailure = true;
    reply.error = message;
    return reply;
}

// Tokens go into request headers later; one with a line break or another
// control character could add a header of its own, so the reply is refused.
bool carriesUnsendableToken(const TokenReply &reply)
{
    return hasControlCharacters(reply.accessToken) || hasControlCharacters(reply.refreshToken)
        || hasControlCharacters(reply.idToken);
}

} // namespace

TokenReply TokenReplyParser::parseXeroReply(bool failed, const QString &errorText, const QByteArray &body,
                                            const QDateTime &now)
{
    if (failed)
        return failure(tr("Xero refresh failed: %1").arg(errorText));

    QJsonObject object;
    if (!parseObject(body, &object))
        return failure(tr("Invalid response from Xero"));

    TokenReply reply;
    reply.accessToken = object.value(QLatin1String("access_token")).toString();
    if (reply.accessToken.isEmpty())
        return failure(tr("No access token in response"));
    reply.refreshToken = object.value(QLatin1String("refresh_token")).toString();
    const int expiresIn = object.value(QLatin1String("expires_in")).toInt(0);
    reply.expiresAt = now.addSecs(expiresIn).toString(Qt::ISODate);
    reply.setsTokenDetails = true;
    reply.scope = object.value(QLatin1String("scope")).toString();
    reply.tokenType = object.value(QLatin1String("token_type")).toString();
    reply.idToken = object.value(QLatin1String("id_token")).toString();
    if (carriesUnsendableToken(reply))
        return failure(tr("Xero returned a token with characters that cannot be sent in a request"));
    return reply;
}

TokenReply TokenReplyParser::parseBrokerReply(const QString &serviceName, bool failed, int httpStatus,
                                              const QByteArray &body, const QDateTime &now)
{
    if (failed) {
        if (httpStatus == 402) {
            // The broker explains a refused renewal (for example an unpaid
            // account) in its own words; pass them on as they are.
            QString message = QString::fromUtf8(body);
            QJsonObject object;
            if (parseObject(body, &object) && object.contains(QLatin1String("error"))) {
                const QJsonValue error = object.value(QLatin1String("error"));
                if (error.isString())
                    message = error.toString();
            }
            return failure(message);
        }
        return failure(tr("Broker refresh failed: %1").arg(QString::fromUtf8(body)));
    }

    QJsonObject object;
    if (!parseObject(body, &object))
        return failure(tr("Invalid response from broker"));

    TokenReply reply;
    reply.accessToken = object.value(QLatin1String("access_token")).toString();
    if (reply.accessToken.isEmpty())
        return failure(tr("No access token in response"));
    reply.refreshToken = object.value(QLatin1String("refresh_token")).toString();
    if (carriesUnsendableToken(reply))
        return failure(tr("The broker returned a token with characters that cannot be sent in a request"));

    // The first expiry member present decides, whatever its type; one that
    // yields no valid instant leaves the stored expiry alone.
    QDateTime expiry;
    if (object.contains(QLatin1String("expires_at"))) {
        expiry = QDateTime::fromString(object.value(QLatin1String("expires_at")).toString(), Qt::ISODate);
    } else if (object.contains(QLatin1String("expires_unix"))) {
        const qint64 seconds = object.value(QLatin1String("expires_unix")).toInteger(0);
        expiry = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    } else if (object.contains(QLatin1String("expires_in"))) {
        const int seconds = object.value(QLatin1String("expires_in")).toInt(0);
        expiry = now.addSecs(seconds);
    }
    if (expiry.isValid())
        reply.expiresAt = expiry.toString(Qt::ISODate);

    // A member of the wrong type carries no value; it must not wipe the stored one.
    const QJsonValue endpoint = object.value(QLatin1String("endpoint"));
    const QJsonValue realmId = object.value(QLatin1String("realmId"));
    if (serviceName == ServiceCatalog::Deputy && endpoint.isString()) {
        reply.setsEndpoint = true;
        reply.endpoint = endpoint.toString();
    }
    if (serviceName == ServiceCatalog::QuickBooksConnection && realmId.isString()) {
        reply.setsRealmId = true;
        reply.realmId = realmId.toString();
    }
    return reply;
}

} // namespace skills
