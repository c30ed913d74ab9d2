// The OAuth broker answers a renewal: the first byte chooses the service and
// whether (and with which HTTP status) the request failed, the rest is the body.

#include "fuzz/fuzzcheck.h"
#include "skills/renewal/tokenreplyparser.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const int statuses[] = {0, 400, 402, 500, 401, 403, 429, 503};
    const bool failed = data[0] & 1;
    const int status = failed ? statuses[((data[0] >> 1) & 3) | ((data[0] >> 2) & 4)] : 200;
    const QString service = (data[0] & 8) ? QStringLiteral("deputy") : QStringLiteral("qbo");
    const QByteArray body(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

    skills::RequestSender::Answer answer;
    answer.httpStatus = status;
    answer.body = status ? body : QByteArray();
    answer.networkError = !failed ? QNetworkReply::NoError
        : status == 0             ? QNetworkReply::ConnectionRefusedError
                                  : QNetworkReply::ProtocolInvalidOperationError;
    answer.error = failed ? QStringLiteral("Connection refused") : QString();
    const skills::TokenReply reply = skills::TokenReplyParser::parseBrokerReply(service, answer, now);

    if (failed) {
        // A refusal always says why, and an outage is never a dead grant.
        FUZZ_CHECK(reply.failed() && !reply.error.isEmpty());
        FUZZ_CHECK(status != 0 || reply.cause == skills::RenewalCause::Temporary);
        FUZZ_CHECK(reply.accessToken.isEmpty() && reply.refreshToken.isEmpty());
        FUZZ_CHECK(!reply.setsEndpoint && !reply.setsRealmId);
        return 0;
    }
    if (reply.failed()) {
        FUZZ_CHECK(reply.accessToken.isEmpty() && !reply.setsEndpoint && !reply.setsRealmId);
        return 0;
    }
    FUZZ_CHECK(!reply.accessToken.isEmpty());
    // The broker never replaces scope, token type or id token.
    FUZZ_CHECK(!reply.setsTokenDetails);
    // An expiry is written only as a valid instant.
    FUZZ_CHECK(reply.expiresAt.isEmpty() || QDateTime::fromString(reply.expiresAt, Qt::ISODate).isValid());
    // Each service takes only its own member.
    FUZZ_CHECK(!(reply.setsEndpoint && service != QLatin1String("deputy")));
    FUZZ_CHECK(!(reply.setsRealmId && service != QLatin1String("qbo")));
    return 0;
}
