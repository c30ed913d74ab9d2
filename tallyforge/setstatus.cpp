#include "tallyforge/setstatus.h"

#include "skills/expirytime.h"
#include "skills/servicecatalog.h"
#include "tallyforge/duration.h"

#include <QJsonValue>

using skills::ServiceCatalog;

namespace tallyforge {

SetStatus SetStatus::of(const QString &client, const QString &service, const skills::ServiceCredential &set,
                        const QDateTime &now, qint64 marginSeconds, bool hasApiKey, const QString &xeroClientId,
                        const std::optional<skills::CredentialStore::RenewalRecord> &lastRenewal)
{
    SetStatus status;
    status.client = client;
    status.service = service;
    status.hasRefreshToken = !set.refreshToken.isEmpty();
    status.lastRenewal = lastRenewal;

    const ServiceCatalog::Renewal renewal = ServiceCatalog::renewalOf(service);
    // The setups' app credentials are no connection, whatever they hold.
    if (service == ServiceCatalog::QuickBooksApp || (set.accessToken.isEmpty() && set.refreshToken.isEmpty())) {
        status.access = Access::NotConnected;
        status.cannotRenew = tr("not connected");
        return status;
    }

    status.expiresAt = skills::parseExpiry(set.expiresAt);
    if (set.accessToken.isEmpty()) {
        status.access = Access::Missing;
    } else if (!status.expiresAt.isValid()) {
        status.access = Access::Unknown;
    } else {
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
        if (xeroClientId.isEmpty() && set.clientId.isEmpty())
            status.cannotRenew = tr("no Xero client ID (XERO_CLIENT_ID or the stored one)");
        break;
    case ServiceCatalog::Renewal::ThroughBroker:
        status.route = hasApiKey ? Route::BrokerWithApiKey : Route::Broker;
        break;
    case ServiceCatalog::Renewal::None:
        status.cannotRenew = tr("the suite cannot renew this service");
        break;
    }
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
    if (!connected())
        return QString();
    if (lastRenewal && !lastRenewal->ok)
        return tr("last renewal failed: %1").arg(lastRenewal->message);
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
        return tr("expires in %1").arg(formatDuration(secondsLeft));
    case Access::Expired:
        return tr("expired %1 ago").arg(formatDuration(-secondsLeft));
    }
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

QJsonObject SetStatus::toJson() const
{
    QJsonObject object{
        {QStringLiteral("client"), client},
        {QStringLiteral("service"), service},
        {QStringLiteral("connected"), connected()},
        {QStringLiteral("access_token"), accessKey(access)},
        {QStringLiteral("expires_at"),
         expiresAt.isValid() ? QJsonValue(expiresAt.toString(Qt::ISODate)) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("expires_in_seconds"),
         expiresAt.isValid() && connected() ? QJsonValue(secondsLeft) : QJsonValue(QJsonValue::Null)},
        {QStringLiteral("refresh_token"), hasRefreshToken},
        {QStringLiteral("renews"), routeKey(route)},
        {QStringLiteral("renewable"), renewable()},
        {QStringLiteral("needs_attention"), needsPerson()},
        {QStringLiteral("problem"), problem().isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(problem())},
    };
    if (lastRenewal) {
        object.insert(QStringLiteral("last_renewal"),
                      QJsonObject{{QStringLiteral("at"), lastRenewal->renewedAt.toString(Qt::ISODate)},
                                  {QStringLiteral("outcome"), lastRenewal->ok ? QStringLiteral("ok")
                                                                              : QStringLiteral("failed")},
                                  {QStringLiteral("message"), lastRenewal->message}});
    } else {
        object.insert(QStringLiteral("last_renewal"), QJsonValue(QJsonValue::Null));
    }
    return object;
}

} // namespace tallyforge
