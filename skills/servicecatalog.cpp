#include "skills/servicecatalog.h"

namespace skills {

const QString ServiceCatalog::QuickBooksConnection = QStringLiteral("qbo");
const QString ServiceCatalog::QuickBooksApp = QStringLiteral("quickbooks");
const QString ServiceCatalog::Xero = QStringLiteral("xero");
const QString ServiceCatalog::Deputy = QStringLiteral("deputy");

QList<ServiceCatalog::Service> ServiceCatalog::all()
{
    return {
        {QuickBooksApp, tr("QuickBooks Online — app credentials"), tr("QuickBooks"), Renewal::None},
        {Xero, tr("Xero"), tr("Xero"), Renewal::Direct},
        {Deputy, tr("Deputy"), tr("Deputy"), Renewal::ThroughBroker},
        {QuickBooksConnection, tr("QuickBooks Online — connection"), QString(), Renewal::ThroughBroker},
    };
}

QList<ServiceCatalog::Service> ServiceCatalog::setupServices()
{
    QList<Service> offered;
    for (const Service &service : all()) {
        if (!service.setupName.isEmpty())
            offered.append(service);
    }
    return offered;
}

ServiceCatalog::Service ServiceCatalog::find(const QString &key)
{
    for (const Service &service : all()) {
        if (service.key == key)
            return service;
    }
    return Service();
}

QString ServiceCatalog::displayNameOf(const QString &key)
{
    const Service service = find(key);
    return service.key.isEmpty() ? key : service.displayName;
}

} // namespace skills
