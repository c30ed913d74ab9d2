/*
 * Resolves each service's address by reading the ";"-separated "name=value" items of the
 * environment variable afresh on every call, with nothing cached. url() first refuses the whole
 * setting through settingProblem(), then looks up the endpoint's item by name() and falls back to
 * builtIn() when there is none; an override is kept only when isSafe() accepts it. A stored Deputy
 * address goes through its own check instead, which honours the loopback flag item.
 */
#include "skills/net/serviceendpoints.h"

#include <QHostAddress>
#include <QStringList>

namespace skills {

namespace {

const char kVariable[] = "TALLYFORGE_ENDPOINTS";

// The value of one item of the variable; a null string when it is absent.
QString overrideFor(const QString &name)
{
    // Empty pieces are skipped, so "a=1;;b=2" gives two items. When a name appears twice, the
    // first item wins, because the loop returns on its first match.
    const QStringList items = qEnvironmentVariable(kVariable).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals > 0 && item.left(equals).trimmed() == name)
            return item.mid(equals + 1).trimmed();
    }
    // A null string, not merely an empty one, tells url() that no item names the endpoint.
    return QString();
}

// A flag rather than an Endpoint, so knownItems() appends it separately and overrideFor() compares
// its value with "1".
const char kDeputyLoopback[] = "deputy-loopback";

} // namespace

QStringList ServiceEndpoints::knownItems()
{
    QStringList known;
    // This list must follow the Endpoint enum. An enumerator left out here would make its own item
    // count as unknown and empty every address.
    for (const Endpoint endpoint : {Broker, XeroToken, XeroApi, IntuitToken, QuickBooksApi, QuickBooksSandboxApi})
        known << name(endpoint);
    known << QLatin1String(kDeputyLoopback);
    return known;
}

QString ServiceEndpoints::settingProblem()
{
    const QStringList known = knownItems();
    const QStringList items = qEnvironmentVariable(kVariable).split(QLatin1Char(';'), Qt::SkipEmptyParts);
    for (const QString &item : items) {
        // A piece of only spaces is passed over, but "broker" alone (equals is -1) or "=x" is
        // reported, quoting the whole trimmed item. Only the first bad item is named.
        if (item.trimmed().isEmpty())
            continue;
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        const QString itemName = item.left(equals).trimmed();
        if (equals <= 0 || !known.contains(itemName))
            return tr("TALLYFORGE_ENDPOINTS: \"%1\" is not a known item; the known items are %2")
                .arg(equals <= 0 ? item.trimmed() : itemName, known.join(QLatin1String(", ")));
    }
    return QString();
}

QString ServiceEndpoints::name(Endpoint endpoint)
{
    switch (endpoint) {
        case Broker:
            return QStringLiteral("broker");
        case XeroToken:
            return QStringLiteral("xero-token");
        case XeroApi:
            return QStringLiteral("xero-api");
        case IntuitToken:
            return QStringLiteral("intuit-token");
        case QuickBooksApi:
            return QStringLiteral("qbo-api");
        case QuickBooksSandboxApi:
            return QStringLiteral("qbo-sandbox-api");
    }
    return QString();
}

QString ServiceEndpoints::builtIn(Endpoint endpoint)
{
    switch (endpoint) {
        case Broker:
            // The broker's address comes from a build-time macro, which must expand to a string
            // literal for QStringLiteral to accept it.
            return QStringLiteral(TALLYFORGE_BROKER_URL);
        case XeroToken:
            return QStringLiteral("https://identity.xero.com/connect/token");
        case XeroApi:
            return QStringLiteral("https://api.xero.com");
        case IntuitToken:
            return QStringLiteral("https://oauth.platform.intuit.com/oauth2/v1/tokens/bearer");
        case QuickBooksApi:
            return QStringLiteral("https://quickbooks.api.intuit.com/v3/company");
        case QuickBooksSandboxApi:
            return QStringLiteral("https://sandbox-quickbooks.api.intuit.com/v3/company");
    }
    return QString();
}

QString ServiceEndpoints::url(Endpoint endpoint)
{
    // A misspelt item would otherwise leave its service at the built-in
    // address: a request meant for a stand-in would reach the real service.
    if (!settingProblem().isEmpty())
        return QString();
    const QString given = overrideFor(name(endpoint));
    if (given.isNull())
        return builtIn(endpoint);
    return isSafe(QUrl(given, QUrl::StrictMode)) ? given : QString();
}

bool ServiceEndpoints::isLoopbackHost(const QString &host)
{
    if (host.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0)
        return true;
    const QHostAddress address(host);
    return !address.isNull() && address.isLoopback();
}

bool ServiceEndpoints::isSafe(const QUrl &url)
{
    if (!url.isValid() || url.host().isEmpty())
        return false;
    const QString scheme = url.scheme().toLower();
    return scheme == QLatin1String("https") || (scheme == QLatin1String("http") && isLoopbackHost(url.host()));
}

QString ServiceEndpoints::deputyEndpointProblem(const QString &endpoint)
{
    // The setting is judged first, so one bad item stops Deputy tokens as well.
    const QString setting = settingProblem();
    if (!setting.isEmpty())
        return setting;
    const QUrl url(endpoint, QUrl::StrictMode);
    const QString host = url.host().toLower();
    if (overrideFor(QLatin1String(kDeputyLoopback)) == QLatin1String("1") && isSafe(url) && isLoopbackHost(host))
        return QString();
    const bool underDeputy = host == QLatin1String("deputy.com") || host.endsWith(QLatin1String(".deputy.com"));
    if (!url.isValid() || url.scheme().toLower() != QLatin1String("https") || !underDeputy || !url.userInfo().isEmpty())
        return tr("The stored Deputy endpoint %1 is not an https address under deputy.com; "
                  "no token was sent to it")
            .arg(endpoint);
    return QString();
}

QString ServiceEndpoints::completedDeputyEndpoint(const QString &typed)
{
    const QString endpoint = typed.trimmed();
    if (endpoint.isEmpty() || endpoint.contains(QLatin1String("://")))
        return endpoint;
    return QStringLiteral("https://") + endpoint;
}

} // namespace skills
