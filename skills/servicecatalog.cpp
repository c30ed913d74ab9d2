/*
 * Holds the fixed table of known services, keyed by the text their credential sets are filed
 * under, and answers lookups from it. Names are stored untranslated and translated by tr()
 * whenever all() builds Service values. find(), setupServices() and displayNameOf() each go
 * through all(), so each call translates every entry, while renewalOf() scans the raw table. An
 * unknown key gives Renewal::None, an empty Service, or the key itself as display name.
 */
#include "skills/servicecatalog.h"

namespace skills {

const QString ServiceCatalog::QuickBooksConnection = QStringLiteral("qbo");
const QString ServiceCatalog::QuickBooksApp = QStringLiteral("quickbooks");
const QString ServiceCatalog::Xero = QStringLiteral("xero");
const QString ServiceCatalog::Deputy = QStringLiteral("deputy");

namespace {

struct Entry
{
    // Binds to the key constants defined above in this file, which are constructed before the
    // table.
    const QString &key;
    const char *displayName;
    const char *setupName; // nullptr: no setup offers it
    ServiceCatalog::Renewal renewal;
};

// The texts are translated when asked for, so renewalOf(), which runs once
// per set in status and renew, costs no translation lookups.
const Entry kEntries[] = {
    {ServiceCatalog::QuickBooksApp, QT_TRANSLATE_NOOP("skills::ServiceCatalog", "QuickBooks Online — app credentials"),
     QT_TRANSLATE_NOOP("skills::ServiceCatalog", "QuickBooks"), ServiceCatalog::Renewal::None},
    {ServiceCatalog::Xero, QT_TRANSLATE_NOOP("skills::ServiceCatalog", "Xero"),
     QT_TRANSLATE_NOOP("skills::ServiceCatalog", "Xero"), ServiceCatalog::Renewal::Direct},
    {ServiceCatalog::Deputy, QT_TRANSLATE_NOOP("skills::ServiceCatalog", "Deputy"),
     QT_TRANSLATE_NOOP("skills::ServiceCatalog", "Deputy"), ServiceCatalog::Renewal::ThroughBroker},
    {ServiceCatalog::QuickBooksConnection,
     QT_TRANSLATE_NOOP("skills::ServiceCatalog", "QuickBooks Online — connection"), nullptr,
     ServiceCatalog::Renewal::ThroughBroker},
};

} // namespace

QList<ServiceCatalog::Service> ServiceCatalog::all()
{
    QList<Service> services;
    // Table order is the returned order: the three setup services first, the connection last.
    for (const Entry &entry : kEntries)
        services.append({entry.key, tr(entry.displayName), entry.setupName ? tr(entry.setupName) : QString(),
                         entry.renewal});
    return services;
}

ServiceCatalog::Renewal ServiceCatalog::renewalOf(const QString &key)
{
    for (const Entry &entry : kEntries) {
        if (entry.key == key)
            return entry.renewal;
    }
    // An unknown key renews as None, the same as the app-credentials set.
    return Renewal::None;
}

QList<ServiceCatalog::Service> ServiceCatalog::setupServices()
{
    QList<Service> offered;
    for (const Service &service : all()) {
        // Only the connection entry has a null setup name, so it is the one left out.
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
    // A default Service has an empty key, which displayNameOf() tests to spot an unknown key.
    return Service();
}

QString ServiceCatalog::displayNameOf(const QString &key)
{
    const Service service = find(key);
    // Example: "xero" gives the translated "Xero"; a key no entry has, say "payroll", comes back
    // unchanged.
    return service.key.isEmpty() ? key : service.displayName;
}

} // namespace skills
