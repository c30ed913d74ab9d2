/*
 * Turns a finished reply's network error, error text and body into a Result. A refused token is
 * flagged for renewal before anything else is looked at. Any other network error becomes a
 * message, with the body appended for a POST. A successful body must parse as JSON. readsBody
 * tells the caller which replies parse will look at, so the body can be left out otherwise, and
 * syncToken picks one field out of an invoice that was read.
 */
#include "skills/qbo/quickbooksreply.h"

#include <QJsonObject>
#include <QJsonValue>

namespace skills {
namespace qbo {

namespace {

bool tokenRefused(QNetworkReply::NetworkError error)
{
    // The network layer's codes for HTTP 401 and 403.
    return error == QNetworkReply::AuthenticationRequiredError || error == QNetworkReply::ContentAccessDenied;
}

} // namespace

bool QuickBooksReply::readsBody(bool isPost, QNetworkReply::NetworkError error)
{
    // Checked first, so the body of a 401 or 403 is never read, not even for a POST.
    if (tokenRefused(error))
        return false;
    // A failed GET's body is never read. A failed POST's body is read because parse appends it to
    // the message.
    return error == QNetworkReply::NoError || isPost;
}

QuickBooksReply::Result QuickBooksReply::parse(bool isPost, QNetworkReply::NetworkError error, const QString &errorText,
                                               const QByteArray &body)
{
    Result result;
    if (tokenRefused(error)) {
        result.tokenRejected = true;
        result.error = tr("Access token expired, please retry after refresh");
        return result;
    }

    if (error != QNetworkReply::NoError) {
        result.error = tr("API request failed: %1").arg(errorText);
        if (isPost && !body.isEmpty())
            result.error += QStringLiteral(" - Response: %1").arg(QString::fromUtf8(body));
        return result;
    }

    const QJsonDocument document = QJsonDocument::fromJson(body);
    // An empty body also parses to a null document, so a successful reply with no body counts as
    // invalid JSON.
    if (document.isNull()) {
        result.error = tr("Invalid JSON response from QuickBooks API");
        return result;
    }
    result.document = document;
    return result;
}

QString QuickBooksReply::syncToken(const QJsonDocument &document)
{
    // Each missing or wrongly typed step yields an undefined or empty value, which ends as an
    // empty string.
    return document.object().value(QStringLiteral("Invoice")).toObject().value(QStringLiteral("SyncToken")).toString();
}

} // namespace qbo
} // namespace skills
