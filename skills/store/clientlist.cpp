/*
 * Keeps the in-memory copy of the store as two sorted lists: clients by exact name for binary
 * search, and (case-folded name, name) pairs for case-insensitive lookup. set() rebuilds both
 * lists at once, while put() and noteListed() keep them in step one client at a time.
 * takeOthersChanges() applies the engine's change feed client by client, and returns false
 * whenever a full read is needed instead. Renewal records and token receipts sit in per-client
 * hashes, refilled by readAllRecords() or readRecords().
 */
#include "skills/store/clientlist.h"

#include "skills/store/renewalbook.h"
#include "skills/store/storeengine.h"

#include <algorithm>

namespace skills {

void ClientList::set(QList<ClientProfile> clients)
{
    const auto byName = [](const ClientProfile &a, const ClientProfile &b) { return a.name < b.name; };
    // The database orders names by their bytes, which for a few characters
    // beyond the basic plane differs from the order of their UTF-16 units.
    if (!std::is_sorted(clients.cbegin(), clients.cend(), byName))
        std::stable_sort(clients.begin(), clients.end(), byName);
    m_clients = std::move(clients);
    m_foldedNames.clear();
    m_foldedNames.reserve(m_clients.size());
    for (const ClientProfile &profile : std::as_const(m_clients))
        m_foldedNames.append({profile.name.toCaseFolded(), profile.name});
    std::sort(m_foldedNames.begin(), m_foldedNames.end());
}

const ClientProfile *ClientList::find(const QString &name, Qt::CaseSensitivity sensitivity) const
{
    // The list is in name order, and the folded names beside it in (folded,
    // name) order: the first entry of a folded name is the client that comes
    // first in the list, as a walk through the list would find it.
    QString exact = name;
    if (sensitivity == Qt::CaseInsensitive) {
        // An empty second member sorts before every pair with this folded name, so lower_bound
        // lands on the first such pair. For "ACME" and "Acme", both folded to "acme", "ACME" comes
        // first because 'C' sorts before 'c', so find("acme") returns the client "ACME".
        const FoldedName key{name.toCaseFolded(), QString()};
        const auto folded = std::lower_bound(m_foldedNames.cbegin(), m_foldedNames.cend(), key);
        if (folded == m_foldedNames.cend() || folded->first != key.first)
            return nullptr;
        exact = folded->second;
    }
    // The folded index only yields a name; the profile itself is found by binary search in
    // m_clients.
    const auto at = std::lower_bound(m_clients.cbegin(), m_clients.cend(), exact,
                                     [](const ClientProfile &profile, const QString &n) { return profile.name < n; });
    return at != m_clients.cend() && at->name == exact ? &*at : nullptr;
}

std::optional<ClientProfile> ClientList::forListedName(const QString &name) const
{
    const ClientProfile *profile = find(name, Qt::CaseSensitive);
    if (!profile)
        profile = find(name, Qt::CaseInsensitive);
    return profile ? std::optional<ClientProfile>(*profile) : std::nullopt;
}

void ClientList::noteListed(const QString &name, bool listed)
{
    const FoldedName entry{name.toCaseFolded(), name};
    // Only the exact (folded, name) pair is added or removed, so clients that differ only in case
    // keep their own entries.
    const auto at = std::lower_bound(m_foldedNames.begin(), m_foldedNames.end(), entry);
    const bool present = at != m_foldedNames.end() && *at == entry;
    if (listed && !present)
        m_foldedNames.insert(at, entry);
    else if (!listed && present)
        m_foldedNames.erase(at);
}

bool ClientList::put(ClientProfile client, bool exists)
{
    const auto byName = [](const ClientProfile &profile, const QString &name) { return profile.name < name; };
    const auto at = std::lower_bound(m_clients.begin(), m_clients.end(), client.name, byName);
    const bool listed = at != m_clients.end() && at->name == client.name;
    // The index is updated first, while at still points at the listed client that the erase below
    // removes.
    if (exists && !listed)
        noteListed(client.name, true);
    else if (!exists && listed)
        noteListed(at->name, false);
    if (exists && listed)
        *at = std::move(client);
    else if (exists)
        m_clients.insert(at, std::move(client));
    else if (listed)
        m_clients.erase(at);
    return exists || listed;
}

ClientList::Update ClientList::readBack(StoreEngine &engine, const QString &clientName) const
{
    Update update;
    // An Update that is not ready tells the caller to do a full read instead.
    if (!m_mirrorsFile)
        return update;
    update.name = clientName;
    update.ready = engine.readBack(clientName, &update.client, &update.exists);
    return update;
}

bool ClientList::takeOthersChanges(StoreEngine &engine, QStringList *names, bool *apiKey, bool *setsChanged)
{
    *apiKey = false;
    *setsChanged = false;
    if (!m_mirrorsFile)
        return false;
    StoreEngine::Changes changes;
    switch (engine.readChanges(&changes)) {
        case StoreEngine::FeedAnswer::Nothing:
            return true;
        case StoreEngine::FeedAnswer::Unknown:
            return false;
        case StoreEngine::FeedAnswer::Some:
            break;
    }
    // Past a few hundred clients (an import elsewhere) one read of
    // everything is cheaper than a read per client.
    if (changes.clients.size() + changes.renewals.size() > kMostClientsApplied)
        return false;
    // Snapshot of the names known on entry: clients from the feed are appended only when not
    // already in it.
    const QStringList alsoChanged = *names;
    for (const QString &name : std::as_const(changes.clients)) {
        if (name.isEmpty())
            continue; // never listed
        ClientProfile client;
        bool exists = false;
        if (!engine.readClientNow(name, &client, &exists))
            return false;
        put(std::move(client), exists);
        *setsChanged = true;
        if (!alsoChanged.contains(name))
            names->append(name);
    }
    QStringList renewed;
    for (const QString &name : std::as_const(changes.renewals)) {
        if (name.isEmpty())
            continue;
        renewed.append(name);
        if (!names->contains(name))
            names->append(name);
    }
    // The records of all renewed clients are read in one batch after the loop.
    readRecords(&engine, renewed);
    *apiKey = changes.apiKey;
    return true;
}

void ClientList::readAllRecords(StoreEngine *engine)
{
    // Cleared first, so a null engine leaves no records.
    m_renewals.clear();
    m_receipts.clear();
    if (!engine)
        return;
    // A database whose log cannot be read still lists its clients; their
    // renewals just show as unknown.
    RenewalBook::SetTimes receipts;
    const QList<RenewalRecord> records = RenewalBook(*engine).lastRenewals(nullptr, &receipts);
    takeRecords(records, receipts);
}

void ClientList::readRecords(StoreEngine *engine, const QStringList &clients)
{
    for (const QString &client : clients) {
        // Old entries go first, so a client whose records were all removed ends with none.
        m_renewals.remove(client);
        m_receipts.remove(client);
    }
    if (!engine || clients.isEmpty())
        return;
    RenewalBook::SetTimes receipts;
    const QList<RenewalRecord> records = RenewalBook(*engine).lastRenewals(nullptr, clients, &receipts);
    takeRecords(records, receipts);
}

void ClientList::takeRecords(const QList<RenewalRecord> &records,
                             const QHash<QPair<QString, QString>, QDateTime> &receipts)
{
    // Merges into the per-client hashes; a later record for the same client and service replaces
    // an earlier one.
    for (const RenewalRecord &record : records)
        m_renewals[record.client].insert(record.service, record);
    for (auto it = receipts.cbegin(); it != receipts.cend(); ++it)
        m_receipts[it.key().first].insert(it.key().second, it.value());
}

std::optional<RenewalRecord> ClientList::lastRenewal(const QString &client, const QString &service) const
{
    const auto sets = m_renewals.constFind(client);
    if (sets == m_renewals.cend())
        return std::nullopt;
    const auto it = sets->constFind(service);
    return it == sets->cend() ? std::nullopt : std::optional<RenewalRecord>(*it);
}

QDateTime ClientList::refreshTokenTime(const QString &client, const QString &service) const
{
    // A client or service with no receipt gives an invalid QDateTime.
    return m_receipts.value(client).value(service);
}

} // namespace skills
