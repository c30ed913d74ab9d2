#include "skills/renewal/tokenreplyparser.h"

#include "skills/common/controlcharacters.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/servicecredential.h"
#include "skills/net/servicereplytext.h"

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

TokenReply failure(RenewalCause cause, const QString &message)
{
    TokenReply reply;
    reply.cause = cause;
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

// An RFC 6749 error object: "error" is a string. Its code and description,
// as one line of plain text.
struct OAuthError
{
    QString code;
    QString text; // "code: description", or the code alone
};

std::optional<OAuthError> oauthError(const QByteArray &body)
{
    QJsonObject object;
    if (!parseObject(body, &object) || !object.value(QLatin1String("error")).isString())
        return std::nullopt;
    OAuthError error;
    error.code = ServiceReplyText::oauthError(body);
    if (error.code.isEmpty())
        return std::nullopt;
    error.text = ServiceReplyText::oauthErrorText(body);
    return error;
}

bool isBusy(int status)
{
    return status == 429 || status >= 500;
}

QString serviceName(const QString &key)
{
    return key == ServiceCatalog::QuickBooksConnection ? QStringLiteral("QuickBooks Online")
                                                       : ServiceCatalog::displayNameOf(key);
}

} // namespace

std::optional<RenewalCause> TokenReplyParser::causeOfOAuthError(const QString &code)
{
    if (code == QLatin1String("invalid_grant"))
        return RenewalCause::NeedsReconnect;
    if (code == QLatin1String("invalid_client") || code == QLatin1String("unauthorized_client"))
        return RenewalCause::AppCredentialsRefused;
    if (code == QLatin1String("temporarily_unavailable") || code == QLatin1String("server_error"))
        return RenewalCause::Temporary;
    return std::nullopt;
}

namespace {

// A reply that carries no usable answer: what the transport says about it.
std::optional<TokenReply> transportFailure(const QString &who, const RequestSender::Answer &answer)
{
    if (answer.answerLost()) {
        return failure(RenewalCause::InDoubt,
                       TokenReplyParser::tr("%1 did not answer before the connection closed (%2): the request went "
                                            "out, so the refresh token may have been renewed and the stored one "
                                            "replaced")
                           .arg(who, answer.error));
    }
    if (answer.timedOut && answer.requestSent && answer.httpStatus == 0) {
        return failure(RenewalCause::InDoubt,
                       TokenReplyParser::tr("%1 did not answer in time after the request went out (%2): the "
                                            "refresh token may have been renewed and the stored one replaced")
                           .arg(who, answer.error));
    }
    if (answer.stopped && !answer.timedOut) {
        // An answer came but was not read: it may have carried new tokens.
        return failure(RenewalCause::InDoubt,
                       TokenReplyParser::tr("%1 answered, but its answer was not read: %2").arg(who, answer.error));
    }
    if (answer.httpStatus == 0) {
        const QString reason = answer.error.isEmpty() ? TokenReplyParser::tr("no answer") : answer.error;
        return failure(RenewalCause::Temporary, TokenReplyParser::tr("%1 could not be reached: %2").arg(who, reason));
    }
    return std::nullopt;
}

// A service's refusal, told by its error code where it gives one and by the
// status where it does not.
// A refusal that is no OAuth answer (a proxy's HTML page, plain text, JSON
// without an error code) or one with a code that says nothing of the grant:
// the way to the service failed, not the grant. It is retried, and raised
// to a person only once it outlasts the grace period, like any outage.
TokenReply pathFailure(const QString &who, int status, const QByteArray &body, const std::optional<OAuthError> &error)
{
    const QString code = QString::number(status);
    if (error) {
        return failure(RenewalCause::Temporary,
                       TokenReplyParser::tr("%1 could not renew the token (HTTP %2): %3").arg(who, code, error->text));
    }
    return failure(RenewalCause::Temporary,
                   TokenReplyParser::tr("%1 answered HTTP %2 without an OAuth error, beginning \"%3\": "
                                        "something on the way may answer in its place; this is no reason to "
                                        "sign in again")
                       .arg(who, code, ServiceReplyText::firstWords(body)));
}

TokenReply serviceRefusal(const QString &who, int status, const QByteArray &body)
{
    const std::optional<OAuthError> error = oauthError(body);
    const QString words = error ? error->text : ServiceReplyText::describe(body);
    std::optional<RenewalCause> cause = error ? TokenReplyParser::causeOfOAuthError(error->code) : std::nullopt;
    if (!cause && !isBusy(status) && status != 401)
        return pathFailure(who, status, body, error);
    if (!cause)
        cause = isBusy(status) ? RenewalCause::Temporary : RenewalCause::AppCredentialsRefused;
    const QString code = QString::number(status);
    switch (*cause) {
        case RenewalCause::NeedsReconnect:
            return failure(*cause,
                           TokenReplyParser::tr("%1 refused the refresh token (HTTP %2): %3. Only a new sign-in "
                                                "reconnects it")
                               .arg(who, code, words));
        case RenewalCause::AppCredentialsRefused:
            return failure(*cause,
                           TokenReplyParser::tr("%1 refused the app's client ID or secret (HTTP %2): %3. Correct "
                                                "them; a new sign-in will not help")
                               .arg(who, code, words));
        case RenewalCause::Temporary:
            return failure(
                *cause, TokenReplyParser::tr("%1 could not renew the token now (HTTP %2): %3").arg(who, code, words));
        case RenewalCause::Renewed:
        case RenewalCause::InDoubt:
            break;
    }
    return failure(RenewalCause::NeedsReconnect, words);
}

} // namespace

void TokenReply::applyTo(ServiceCredential &credential) const
{
    credential.accessToken = accessToken;
    if (!refreshToken.isEmpty())
        credential.refreshToken = refreshToken;
    if (setsTokenDetails || !expiresAt.isEmpty())
        credential.expiresAt = expiresAt;
    if (setsTokenDetails) {
        credential.scope = scope;
        credential.tokenType = tokenType;
        credential.idToken = idToken;
    }
    if (setsEndpoint)
        credential.endpoint = endpoint;
    if (setsRealmId)
        credential.realmId = realmId;
}

TokenReply TokenReplyParser::parseXeroReply(const RequestSender::Answer &answer, const QDateTime &now)
{
    const QString who = QStringLiteral("Xero");
    if (const std::optional<TokenReply> lost = transportFailure(who, answer))
        return *lost;
    if (answer.failed() || answer.httpStatus < 200 || answer.httpStatus >= 300)
        return serviceRefusal(who, answer.httpStatus, answer.body);

    // From here on Xero has said yes: whatever stops the tokens being taken,
    // it may have rotated the refresh token already.
    QJsonObject object;
    if (!parseObject(answer.body, &object))
        return failure(RenewalCause::InDoubt, tr("Xero's answer could not be read as tokens"));

    TokenReply reply;
    reply.accessToken = object.value(QLatin1String("access_token")).toString();
    if (reply.accessToken.isEmpty())
        return failure(RenewalCause::InDoubt, tr("Xero's answer held no access token"));
    reply.refreshToken = object.value(QLatin1String("refresh_token")).toString();
    const int expiresIn = object.value(QLatin1String("expires_in")).toInt(0);
    reply.expiresAt = now.addSecs(expiresIn).toString(Qt::ISODate);
    reply.setsTokenDetails = true;
    reply.scope = object.value(QLatin1String("scope")).toString();
    reply.tokenType = object.value(QLatin1String("token_type")).toString();
    reply.idToken = object.value(QLatin1String("id_token")).toString();
    if (carriesUnsendableToken(reply))
        return failure(RenewalCause::InDoubt,
                       tr("Xero returned a token with characters that cannot be sent in a request"));
    return reply;
}

TokenReply TokenReplyParser::parseBrokerReply(const QString &serviceName, const RequestSender::Answer &answer,
                                              const QDateTime &now)
{
    const QString service = skills::serviceName(serviceName);
    const QString broker = tr("The broker for %1").arg(service);
    if (const std::optional<TokenReply> lost = transportFailure(broker, answer))
        return *lost;
    const int status = answer.httpStatus;
    if (answer.failed() || status < 200 || status >= 300) {
        const std::optional<OAuthError> error = oauthError(answer.body);
        const QString words = error ? error->text : ServiceReplyText::describe(answer.body);
        // The broker's own refusals: a person fixes the key or the account.
        if (status == 401 || status == 403) {
            return failure(RenewalCause::AppCredentialsRefused,
                           tr("%1 refused the API key (HTTP %2): %3. Set a valid key (tallyforge api-key set); a "
                              "new sign-in will not help")
                               .arg(broker, QString::number(status), words));
        }
        if (status == 402) {
            return failure(RenewalCause::AppCredentialsRefused,
                           tr("%1 needs a person to act on its account (HTTP 402): %2. A new sign-in will not help")
                               .arg(broker, words));
        }
        // The service's refusal passed on as it gave it.
        if (error && causeOfOAuthError(error->code))
            return serviceRefusal(tr("%1 (through the broker)").arg(service), status, answer.body);
        if (isBusy(status)) {
            return failure(
                RenewalCause::Temporary,
                tr("%1 could not renew the token now (HTTP %2): %3").arg(broker, QString::number(status), words));
        }
        return pathFailure(broker, status, answer.body, error);
    }

    QJsonObject object;
    if (!parseObject(answer.body, &object))
        return failure(RenewalCause::InDoubt, tr("%1 sent an answer that could not be read as tokens").arg(broker));

    TokenReply reply;
    reply.accessToken = object.value(QLatin1String("access_token")).toString();
    if (reply.accessToken.isEmpty())
        return failure(RenewalCause::InDoubt, tr("%1 sent an answer without an access token").arg(broker));
    reply.refreshToken = object.value(QLatin1String("refresh_token")).toString();
    if (carriesUnsendableToken(reply))
        return failure(RenewalCause::InDoubt,
                       tr("The broker returned a token with characters that cannot be sent in a request"));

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
