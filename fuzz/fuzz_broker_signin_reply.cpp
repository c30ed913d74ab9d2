// The OAuth broker's answers during a browser sign-in: the first byte chooses
// the start or the poll reply and its network error, the rest is the body.

#include "fuzz/fuzzcheck.h"
#include "skills/renewal/signinreplyparser.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QNetworkReply>
#include <QString>

#include <cstddef>
#include <cstdint>

namespace {

// Every member named like a token, at any depth, holds only the mask.
bool tokensMasked(const QJsonValue &value)
{
    if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &item : array) {
            if (!tokensMasked(item))
                return false;
        }
        return true;
    }
    if (!value.isObject())
        return true;
    const QJsonObject object = value.toObject();
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (it.key().endsWith(QLatin1String("token"), Qt::CaseInsensitive)) {
            const QString masked = it.value().toString();
            if (!it.value().isString() || masked.isEmpty() || masked.count(QLatin1Char('*')) != masked.size())
                return false;
        } else if (!tokensMasked(it.value())) {
            return false;
        }
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const QNetworkReply::NetworkError errors[] = {
        QNetworkReply::NoError,
        QNetworkReply::ContentNotFoundError,
        QNetworkReply::ConnectionRefusedError,
        QNetworkReply::InternalServerError,
    };
    const bool poll = data[0] & 1;
    // Mostly successful replies: those are the ones whose body is read.
    const QNetworkReply::NetworkError error = (data[0] & 0x18) ? QNetworkReply::NoError : errors[(data[0] >> 1) & 3];
    const QByteArray body = error == QNetworkReply::NoError
        ? QByteArray(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1))
        : QByteArray();
    const QString errorText = QStringLiteral("Connection refused");

    if (!poll) {
        const skills::SignInReplyParser::StartReply reply =
            skills::SignInReplyParser::parseStartReply(error, errorText, body);
        if (reply.error.isEmpty()) {
            FUZZ_CHECK(!reply.authUrl.isEmpty());
            // The id becomes one segment of the poll path: it must name one.
            FUZZ_CHECK(!reply.pollId.isEmpty());
            FUZZ_CHECK(!reply.pollId.contains(QLatin1Char('/')));
            FUZZ_CHECK(reply.pollId != QLatin1String(".") && reply.pollId != QLatin1String(".."));
        } else {
            FUZZ_CHECK(reply.pollId.isEmpty() && reply.authUrl.isEmpty());
        }
        return 0;
    }

    const skills::SignInReplyParser::PollReply reply =
        skills::SignInReplyParser::parsePollReply(error, errorText, body);
    if (reply.keepPolling) {
        FUZZ_CHECK(reply.error.isEmpty() && reply.statusLine.isEmpty() && reply.accessToken.isEmpty());
        return 0;
    }
    if (reply.statusLine.isEmpty()) {
        FUZZ_CHECK(!reply.error.isEmpty());
        return 0;
    }
    // Tokens never reach the status line the user (and ledgerprobe's log) sees.
    const QString prefix = QStringLiteral("Broker response: ");
    FUZZ_CHECK(reply.statusLine.startsWith(prefix));
    const QJsonDocument shown = QJsonDocument::fromJson(reply.statusLine.mid(prefix.size()).toUtf8());
    FUZZ_CHECK(shown.isObject());
    FUZZ_CHECK(tokensMasked(shown.object()));
    // Success needs both tokens; anything less is reported.
    FUZZ_CHECK(reply.error.isEmpty() == (!reply.accessToken.isEmpty() && !reply.refreshToken.isEmpty()));
    return 0;
}
