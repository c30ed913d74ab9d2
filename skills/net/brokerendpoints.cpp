/*
 * Builds the broker's request URLs by appending fixed paths to the caller's base URL.
 */
#include "skills/net/brokerendpoints.h"

namespace skills {

QUrl BrokerEndpoints::start(const QString &baseUrl)
{
    return QUrl(baseUrl + QStringLiteral("/v1/auth/start"));
}

QUrl BrokerEndpoints::poll(const QString &baseUrl, const QString &pollId)
{
    // Percent-encoding keeps reserved characters in the ID inside one path segment.
    return QUrl(baseUrl + QStringLiteral("/v1/auth/poll/") + QString::fromLatin1(QUrl::toPercentEncoding(pollId)));
}

QUrl BrokerEndpoints::tokenRefresh(const QString &baseUrl)
{
    return QUrl(baseUrl + QStringLiteral("/v1/token/refresh"));
}

} // namespace skills
