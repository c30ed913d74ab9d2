// A QuickBooks Online API reply: the first byte chooses GET or POST and the
// network error, the rest is the body. A successful answer is then read as an
// invoice, as deleteInvoice does to learn its SyncToken.

#include "fuzz/fuzzcheck.h"
#include "skills/qbo/quickbooksreply.h"

#include <QByteArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QString>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using skills::qbo::QuickBooksReply;
    if (size < 1)
        return 0;
    static const QNetworkReply::NetworkError errors[] = {
        QNetworkReply::NoError,
        QNetworkReply::AuthenticationRequiredError,
        QNetworkReply::ContentAccessDenied,
        QNetworkReply::ProtocolInvalidOperationError,
        QNetworkReply::ContentNotFoundError,
        QNetworkReply::InternalServerError,
        QNetworkReply::ConnectionRefusedError,
        QNetworkReply::NoError,
    };
    const bool isPost = data[0] & 1;
    const QNetworkReply::NetworkError error = errors[(data[0] >> 1) & 7];
    const QByteArray received(reinterpret_cast<const char *>(data + 1), static_cast<qsizetype>(size - 1));
    const QByteArray body = QuickBooksReply::readsBody(isPost, error) ? received : QByteArray();

    const QuickBooksReply::Result result =
        QuickBooksReply::parse(isPost, error, QStringLiteral("Error transferring"), body);

    // Exactly one of a document and a message reaches the caller.
    FUZZ_CHECK(result.document.isNull() != result.error.isEmpty());
    FUZZ_CHECK(!result.tokenRejected || !result.error.isEmpty());
    if (error != QNetworkReply::NoError)
        FUZZ_CHECK(!result.error.isEmpty());

    const QString syncToken = QuickBooksReply::syncToken(result.document);
    if (!syncToken.isEmpty())
        FUZZ_CHECK(result.document.isObject());
    return 0;
}
