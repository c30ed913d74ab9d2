// Xero's token endpoint answers a renewal: the first byte says whether the
// request failed, the rest is the body as it arrived.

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
    static const int statuses[] = {0, 400, 401, 429, 500, 503, 403, 404};
    const bool failed = data[0] & 1;
    const int status = failed ? statuses[(data[0] >> 1) & 7] : 200;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QDateTime now = QDateTime(QDate(2024, 5, 1), QTime(12, 0), Qt::UTC);

    skills::RequestSender::Answer answer;
    answer.httpStatus = status;
    answer.body = status ? body : QByteArray();
    answer.networkError = !failed ? QNetworkReply::NoError
        : status == 0             ? QNetworkReply::ConnectionRefusedError
                                  : QNetworkReply::ProtocolInvalidOperationError;
    answer.error = failed ? QStringLiteral("Connection refused") : QString();
    const skills::TokenReply reply = skills::TokenReplyParser::parseXeroReply(answer, now);

    // A refusal always says why, and an outage is never a dead grant.
    FUZZ_CHECK(!failed || (reply.failed() && !reply.error.isEmpty()));
    FUZZ_CHECK(status != 0 || reply.cause == skills::RenewalCause::Temporary);

    if (reply.failed()) {
        // Nothing may be written from a failed reply.
        FUZZ_CHECK(reply.accessToken.isEmpty() && reply.refreshToken.isEmpty());
        FUZZ_CHECK(!reply.setsTokenDetails && !reply.setsEndpoint && !reply.setsRealmId);
    } else {
        FUZZ_CHECK(!failed);
        FUZZ_CHECK(!reply.accessToken.isEmpty());
        // "expires_in" is a 32-bit count from now, so the expiry is always a
        // valid instant and always written.
        FUZZ_CHECK(reply.setsTokenDetails);
        FUZZ_CHECK(QDateTime::fromString(reply.expiresAt, Qt::ISODate).isValid());
        FUZZ_CHECK(!reply.setsEndpoint && !reply.setsRealmId);
    }
    return 0;
}
