/*
 * Holds the fixed table of known services and answers lookups from it through entryOf(), a linear
 * scan for a matching key. Names stay untranslated in the table and are translated by serviceOf()
 * or tr() only for the entry asked for, so find(), displayNameOf() and renewalOf() touch one
 * entry, while all() and setupServices() translate every entry. Unknown keys yield Renewal::None,
 * an empty Service, or the key itself.
 */
#include "skills/services/servicecatalog.h"

namespace skills {

const QString ServiceCatalog::QuickBooksConnection = QStringLiteral("qbo");
const QString ServiceCatalog::QuickBooksApp = QStringLiteral("quickbooks");
const QString ServiceCatalog::Xero = QStringLiteral("xero");
const QString ServiceCatalog::Deputy = QStringLiteral("deputy");

namespace {

struct Entry
{
    // References the key constants defined earlier in this file, so they exist before the table is
    // built.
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

// Returns a pointer into the static table, valid for the program's life; nullptr when no key
// matches, an empty key included.
const Entry *entryOf(const QString &key)
{
    for (const Entry &entry : kEntries) {
        if (entry.key == key)
            return &entry;
    }
    return nullptr;
}

ServiceCatalog::Service serviceOf(const Entry &entry)
{
    // A null setup name becomes an empty string, which setupServices() uses to leave the entry
    // out.
    return {entry.key, ServiceCatalog::tr(entry.displayName),
            entry.setupName ? ServiceCatalog::tr(entry.setupName) : QString(), entry.renewal};
}

} // namespace

QList<ServiceCatalog::Service> ServiceCatalog::all()
{
    QList<Service> services;
    for (const Entry &entry : kEntries)
        services.append(serviceOf(entry));
    return services;
}

ServiceCatalog::Renewal ServiceCatalog::renewalOf(const QString &key)
{
    const Entry *entry = entryOf(key);
    // An unknown key renews as None, the same as the app-credentials set.
    return entry ? entry->renewal : Renewal::None;
}

QList<ServiceCatalog::Service> ServiceCatalog::setupServices()
{
    QList<Service> offered;
    for (const Service &service : all()) {
        // Empty only for the connection entry, whose setup name is null.
        if (!service.setupName.isEmpty())
            offered.append(service);
    }
    return offered;
}

ServiceCatalog::Service ServiceCatalog::find(const QString &key)
{
    const Entry *entry = entryOf(key);
    return entry ? serviceOf(*entry) : Service();
}

QString ServiceCatalog::displayNameOf(const QString &key)
{
    const Entry *entry = entryOf(key);
    // Example: "qbo" gives the translated "QuickBooks Online — connection"; a key of another
    // program, say "payroll", comes back unchanged.
    return entry ? tr(entry->displayName) : key;
}

} // namespace skills
