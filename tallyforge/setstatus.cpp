/*
 * Judges one stored credential set at a given moment, then renders that judgement as text for
 * people and as a JSON object. Both of() overloads end in the summary form: the credential
 * overload keeps only whether each token is empty, so the judgement never depends on token values.
 * of() settles connection and access first, from the expiry and the margin. It then picks the
 * renewal route from the service catalog and records the first reason the set cannot renew.
 * problem(), needsPerson() and writeJson() only read those fields afterwards.
 */
#include "tallyforge/setstatus.h"

#include "skills/expirytime.h"
#include "skills/servicecatalog.h"
#include "tallyforge/duration.h"
#include "tallyforge/jsonstreamwriter.h"

using skills::ServiceCatalog;

namespace tallyforge {

namespace {

// What toString(Qt::ISODate) writes for a UTC time ("2026-12-16T14:03:07Z"),
// without its general formatter: status writes two of these per set.
QString isoUtc(const QDateTime &when)
{
    // Only UTC times with a four-digit year take the fast path, because the buffer below holds
    // exactly the twenty characters of YYYY-MM-DDTHH:MM:SSZ; any other time goes to the library
    // formatter.
    const QDate date = when.date();
    const QTime time = when.time();
    if (when.timeSpec() != Qt::UTC || date.year() < 1 || date.year() > 9999)
        return when.toString(Qt::ISODate);
    char16_t text[20];
    // put fills a field from its right end with zero padding: put(5, 7, 2) stores '0' at 5 and '7'
    // at 6. Every field here fits its width, and the year check above keeps the year within four
    // digits.
    const auto put = [&text](int at, int number, int digits) {
        for (int digit = digits - 1; digit >= 0; --digit, number /= 10)
            text[at + digit] = char16_t(u'0' + number % 10);
    };
    put(0, date.year(), 4);
    text[4] = u'-';
    put(5, date.month(), 2);
    text[7] = u'-';
    put(8, date.day(), 2);
    text[10] = u'T';
    put(11, time.hour(), 2);
    text[13] = u':';
    put(14, time.minute(), 2);
    text[16] = u':';
    put(17, time.second(), 2);
    text[19] = u'Z';
    // char16_t and QChar are both 16-bit UTF-16 units, so the buffer is read as twenty QChars
    // without conversion.
    return QString(reinterpret_cast<const QChar *>(text), 20);
}

} // namespace

// Reduces the full credential to the summary fields the other overload reads, keeping only whether
// each token is empty.
SetStatus SetStatus::of(const QString &client, const QString &service, const skills::ServiceCredential &set,
                        const QDateTime &now, qint64 marginSeconds, bool hasApiKey, const QString &xeroClientId,
                        const std::optional<skills::CredentialStore::RenewalRecord> &lastRenewal)
{
    skills::CredentialStore::SetSummary summary;
    summary.client = client;
    summary.service = service;
    summary.clientId = set.clientId;
    summary.expiresAt = set.expiresAt;
    summary.hasAccessToken = !set.accessToken.isEmpty();
    summary.hasRefreshToken = !set.refreshToken.isEmpty();
    return of(summary, now, marginSeconds, hasApiKey, xeroClientId, lastRenewal);
}

SetStatus SetStatus::of(const skills::CredentialStore::SetSummary &set, const QDateTime &now, qint64 marginSeconds,
                        bool hasApiKey, const QString &xeroClientId,
                        const std::optional<skills::CredentialStore::RenewalRecord> &lastRenewal)
{
    const QString &service = set.service;
    SetStatus status;
    status.client = set.client;
    status.service = service;
    status.hasRefreshToken = set.hasRefreshToken;
    status.lastRenewal = lastRenewal;

    const ServiceCatalog::Renewal renewal = ServiceCatalog::renewalOf(service);
    // The setups' app credentials are no connection, whatever they hold.
    if (service == ServiceCatalog::QuickBooksApp || (!set.hasAccessToken && !set.hasRefreshToken)) {
        // A not-connected set returns with expiresAt invalid and route None, so writeJson emits
        // null expiry fields and the route key "none".
        status.access = Access::NotConnected;
        status.cannotRenew = tr("not connected");
        return status;
    }

    // The expiry is parsed for every connected set, including one whose access token is missing;
    // secondsLeft then keeps its 0.
    status.expiresAt = skills::parseExpiry(set.expiresAt);
    if (!set.hasAccessToken) {
        status.access = Access::Missing;
    } else if (!status.expiresAt.isValid()) {
        status.access = Access::Unknown;
    } else {
        // secondsLeft is negative once past expiry. With a margin of 3600, 3600 seconds left is
        // Expiring (the test is <=), 3601 is Valid, and 0 is Expired.
        status.secondsLeft = now.secsTo(status.expiresAt);
        if (status.secondsLeft <= 0)
            status.access = Access::Expired;
        else if (status.secondsLeft <= marginSeconds)
            status.access = Access::Expiring;
        else
            status.access = Access::Valid;
    }

    switch (renewal) {
    case ServiceCatalog::Renewal::Direct:
        status.route = Route::Direct;
        // The direct route needs a client ID from either the environment or the stored set; either
        // one is enough.
        if (xeroClientId.isEmpty() && set.clientId.isEmpty())
            status.cannotRenew = tr("no Xero client ID (XERO_CLIENT_ID or the stored one)");
        break;
    case ServiceCatalog::Renewal::ThroughBroker:
        // Broker renewal is never blocked here: the API key only changes which route is reported.
        status.route = hasApiKey ? Route::BrokerWithApiKey : Route::Broker;
        break;
    case ServiceCatalog::Renewal::None:
        status.cannotRenew = tr("the suite cannot renew this service");
        break;
    }
    // A reason set by the switch takes precedence over a missing refresh token, so cannotRenew
    // carries only the first cause found.
    if (status.cannotRenew.isEmpty() && !status.hasRefreshToken)
        status.cannotRenew = tr("no refresh token");
    return status;
}

bool SetStatus::needsPerson() const
{
    return !problem().isEmpty();
}

QString SetStatus::problem() const
{
    // A not-connected set never needs a person, even with a failed renewal on record.
    if (!connected())
        return QString();
    // A failed last renewal outranks the due-and-unrenewable case, so its message is reported when
    // both hold.
    if (lastRenewal && !lastRenewal->ok)
        return tr("last renewal failed: %1").arg(lastRenewal->message);
    // Being due is no problem while the set can be renewed; Unknown and Valid access never reach
    // this sentence.
    if (due() && !cannotRenew.isEmpty())
        return tr("access token %1 and it cannot be renewed: %2").arg(accessText(), cannotRenew);
    return QString();
}

QString SetStatus::accessText() const
{
    switch (access) {
    case Access::NotConnected:
        return tr("not connected");
    case Access::Missing:
        return tr("missing");
    case Access::Unknown:
        return tr("expiry unknown");
    case Access::Valid:
    case Access::Expiring:
        // Valid and Expiring share this text; the margin only shows in the key. Expired negates
        // secondsLeft, so a time 90 seconds past expiry passes +90 to formatDuration.
        return tr("expires in %1").arg(formatDuration(secondsLeft));
    case Access::Expired:
        return tr("expired %1 ago").arg(formatDuration(-secondsLeft));
    }
    // Reached only for a value outside the enumeration.
    return QString();
}

QString SetStatus::routeText() const
{
    switch (route) {
    case Route::None:
        return tr("none");
    case Route::Direct:
        return tr("Xero directly");
    case Route::Broker:
        return tr("broker, no API key");
    case Route::BrokerWithApiKey:
        return tr("broker with API key");
    }
    return QString();
}

// Fixed keys for the JSON document, kept apart from the translated texts so the document stays the
// same in any language.
QString SetStatus::accessKey(Access access)
{
    switch (access) {
    case Access::NotConnected:
        return QStringLiteral("not_connected");
    case Access::Missing:
        return QStringLiteral("missing");
    case Access::Unknown:
        return QStringLiteral("unknown");
    case Access::Valid:
        return QStringLiteral("valid");
    case Access::Expiring:
        return QStringLiteral("expiring");
    case Access::Expired:
        return QStringLiteral("expired");
    }
    return QString();
}

QString SetStatus::routeKey(Route route)
{
    switch (route) {
    case Route::None:
        return QStringLiteral("none");
    case Route::Direct:
        return QStringLiteral("direct");
    case Route::Broker:
        return QStringLiteral("broker");
    case Route::BrokerWithApiKey:
        return QStringLiteral("broker_with_api_key");
    }
    return QString();
}

void SetStatus::writeJson(JsonStreamWriter &json) const
{
    // Keys in sorted order, as the document has always listed them.
    json.beginObject();
    json.key(u"access_token");
    json.value(accessKey(access));
    json.key(u"client");
    json.value(client);
    json.key(u"connected");
    json.value(connected());
    json.key(u"expires_at");
    // A connected set has its expiry written whenever it parsed, including a Missing one.
    if (expiresAt.isValid())
        json.value(isoUtc(expiresAt));
    else
        json.nullValue();
    json.key(u"expires_in_seconds");
    // The seconds also need connected(), so they are null whenever the expiry is null.
    if (expiresAt.isValid() && connected())
        json.value(secondsLeft);
    else
        json.nullValue();
    json.key(u"last_renewal");
    if (lastRenewal) {
        json.beginObject();
        json.key(u"at");
        json.value(isoUtc(lastRenewal->renewedAt));
        json.key(u"message");
        json.value(lastRenewal->message);
        json.key(u"outcome");
        // The two fixed outcomes are written as views, without building a QString.
        json.value(lastRenewal->ok ? QStringView(u"ok") : QStringView(u"failed"));
        json.endObject();
    } else {
        json.nullValue();
    }
    json.key(u"needs_attention");
    json.value(needsPerson());
    json.key(u"problem");
    // problem() is computed once, and whether it is empty decides between null and the sentence.
    const QString why = problem();
    if (why.isEmpty())
        json.nullValue();
    else
        json.value(why);
    json.key(u"refresh_token");
    json.value(hasRefreshToken);
    json.key(u"renewable");
    json.value(renewable());
    json.key(u"renews");
    json.value(routeKey(route));
    json.key(u"service");
    json.value(service);
    json.endObject();
}

} // namespace tallyforge
