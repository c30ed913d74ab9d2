#include "tallyforge/endpointoverrides.h"

#include <QHostAddress>
#include <QStringList>

namespace tallyforge {

bool EndpointOverrides::isLoopback(const QUrl &url)
{
    const QString host = url.host();
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool EndpointOverrides::fromEnvironment(const QString &brokerUrl, EndpointOverrides *endpoints, QString *error)
{
    EndpointOverrides result;
    result.xeroToken = QUrl(QStringLiteral("https://identity.xero.com/connect/token"));
    result.xeroApi = QUrl(QStringLiteral("https://api.xero.com"));
    result.qboApi = QStringLiteral("https://quickbooks.api.intuit.com/v3/company");
    result.broker = brokerUrl;

    const QString variable = qEnvironmentVariable("TALLYFORGE_ENDPOINTS");
    for (const QString &item : variable.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        const QString key = item.section(QLatin1Char('='), 0, 0).trimmed();
        const QString value = item.section(QLatin1Char('='), 1).trimmed();
        if (key == QLatin1String("deputy-allow-loopback")) {
            result.deputyAllowLoopback = value == QLatin1String("1");
            continue;
        }
        const QUrl url(value, QUrl::StrictMode);
        const bool secure = url.scheme() == QLatin1String("https");
        const bool local = url.scheme() == QLatin1String("http") && isLoopback(url);
        if (!url.isValid() || url.host().isEmpty() || !(secure || local)) {
            *error = tr("TALLYFORGE_ENDPOINTS: %1 must be an https URL, or an http URL on this machine")
                         .arg(key);
            return false;
        }
        if (key == QLatin1String("xero-token"))
            result.xeroToken = url;
        else if (key == QLatin1String("xero-api"))
            result.xeroApi = url;
        else if (key == QLatin1String("qbo-api"))
            result.qboApi = value;
        else if (key == QLatin1String("broker"))
            result.broker = value;
        else {
            *error = tr("TALLYFORGE_ENDPOINTS: unknown item %1").arg(key);
            return false;
        }
    }
    *endpoints = result;
    return true;
}

} // namespace tallyforge
