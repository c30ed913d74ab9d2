#include "skills/store/credentialstore.h"

#include "skills/store/renewalbook.h"
#include "skills/store/enginefactory.h"
#include "skills/store/storeengine.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace skills {

namespace {

void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

} // namespace

CredentialStore::CredentialStore(QObject *parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("credential-store-%1")
                           .arg(QString::number(reinterpret_cast<quintptr>(this), 16)))
{
}

CredentialStore::~CredentialStore()
{
    close();
}

bool CredentialStore::isOpen() const
{
    return m_engine && m_engine->isOpen();
}

bool CredentialStore::ensureOpen(QString *error) const
{
    if (isOpen())
        return true;
    setError(error, tr("Credential database is not open"));
    return false;
}

RenewalBook CredentialStore::renewals() const
{
    return RenewalBook(*m_engine);
}

bool CredentialStore::loadFromFile(const QString &path, QString *error)
{
    return open(path, true, error);
}

bool CredentialStore::openWithoutClients(const QString &path, QString *error)
{
    return open(path, false, error);
}

bool CredentialStore::open(const QString &path, bool holdClients, QString *error)
{
    close();
    m_holdsClients = holdClients;

    if (path.trimmed().isEmpty()) {
        setError(error, tr("Credential database path is empty"));
        return false;
    }
    StoreAddress address;
    QString addressError;
    if (!StoreAddress::parse(path, &address, &addressError)) {
        setError(error, addressError);
        return false;
    }
    m_engine = EngineFactory::create(address, m_connectionName);
    connect(m_engine.get(), &StoreEngine::changed, this, [this] { applyOthersChanges(nullptr); });
    if (!m_engine->open(address, error)) {
        close();
        return false;
    }
    m_databasePath = m_engine->location();
    if (!m_holdsClients)
        return true;
    const bool loaded = reloadFromDatabase(error);
    restartWatch();
    return loaded;
}

void CredentialStore::setWatchInterval(int msec)
{
    m_watchInterval = std::max(0, msec);
    restartWatch();
}

void CredentialStore::restartWatch()
{
    if (isOpen())
        m_engine->watch(m_holdsClients ? m_watchInterval : 0);
}

bool CredentialStore::checkForChanges(QString *error)
{
    if (!isOpen() || !m_engine->othersChanged())
        return true;
    return applyOthersChanges(error);
}

bool CredentialStore::applyOthersChanges(QString *error, const QStringList &alsoChanged)
{
    if (!isOpen() || !m_holdsClients)
        return true;
    if (!m_mirrorsFile)
        return reloadFromDatabase(error);
    StoreEngine::Changes changes;
    switch (m_engine->readChanges(&changes)) {
    case StoreEngine::FeedAnswer::Nothing:
        if (!alsoChanged.isEmpty())
            Q_EMIT clientsChanged(alsoChanged);
        return true;
    case StoreEngine::FeedAnswer::Unknown:
        return reloadFromDatabase(error);
    case StoreEngine::FeedAnswer::Some:
        break;
    }
    // Past a few hundred clients (an import elsewhere) one read of
    // everything is cheaper than a read per client.
    if (changes.clients.size() + changes.renewals.size() > kMostClientsApplied)
        return reloadFromDatabase(error);
    QStringList names = alsoChanged;
    for (const QString &name : std::as_const(changes.clients)) {
        if (name.isEmpty())
            continue; // never listed
        ClientProfile client;
        bool exists = false;
        if (!m_engine->readClientNow(name, &client, &exists))
            return reloadFromDatabase(error);
        putClient(std::move(client), exists);
        if (!alsoChanged.contains(name))
            names.append(name);
    }
    QStringList renewed;
    for (const QString &name : std::as_const(changes.renewals)) {
        if (name.isEmpty())
            continue;
        renewed.append(name);
        if (!names.contains(name))
            names.append(name);
    }
    readRenewalRecords(renewed);
    if (!names.isEmpty())
        Q_EMIT clientsChanged(names);
    if (changes.apiKey)
        Q_EMIT apiKeyChanged();
    return true;
}

void CredentialStore::close()
{
    // Its statements must be gone before the connection closes.
    if (m_engine)
        m_engine->close();
    m_engine.reset();
    m_mirrorsFile = false;
    m_databasePath.clear();
}

void CredentialStore::clear()
{
    if (m_clients.isEmpty())
        return;
    setClients({});
    m_mirrorsFile = false;
    Q_EMIT storeChanged();
}

QList<ClientProfile> CredentialStore::clients() const
{
    return m_clients;
}

const ClientProfile *CredentialStore::findClient(const QString &name, Qt::CaseSensitivity sensitivity) const
{
    // The list is in name order, and the folded names beside it in (folded,
    // name) order: the first entry of a folded name is the client that comes
    // first in the list, as a walk through the list would find it.
    QString exact = name;
    if (sensitivity == Qt::CaseInsensitive) {
        const FoldedName key{name.toCaseFolded(), QString()};
        const auto folded = std::lower_bound(m_foldedNames.cbegin(), m_foldedNames.cend(), key);
        if (folded == m_foldedNames.cend() || folded->first != key.first)
            return nullptr;
        exact = folded->second;
    }
    const auto at = std::lower_bound(m_clients.cbegin(), m_clients.cend(), exact,
                                     [](const ClientProfile &profile, const QString &n) { return profile.name < n; });
    return at != m_clients.cend() && at->name == exact ? &*at : nullptr;
}

void CredentialStore::setClients(QList<ClientProfile> clients)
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

void CredentialStore::noteListed(const QString &name, bool listed)
{
    const FoldedName entry{name.toCaseFolded(), name};
    const auto at = std::lower_bound(m_foldedNames.begin(), m_foldedNames.end(), entry);
    const bool present = at != m_foldedNames.end() && *at == entry;
    if (listed && !present)
        m_foldedNames.insert(at, entry);
    else if (!listed && present)
        m_foldedNames.erase(at);
}

std::optional<ClientProfile> CredentialStore::clientForListedName(const QString &name) const
{
    const ClientProfile *profile = findClient(name, Qt::CaseSensitive);
    if (!profile)
        profile = findClient(name);
    return profile ? std::optional<ClientProfile>(*profile) : std::nullopt;
}

QStringList CredentialStore::servicesForClient(const QString &name) const
{
    const ClientProfile *profile = findClient(name);
    return profile ? profile->services.keys() : QStringList();
}

bool CredentialStore::reload(QString *error)
{
    return reloadFromDatabase(error);
}

bool CredentialStore::reloadFromDatabase(QString *error)
{
    if (!isOpen()) {
        if (!m_clients.isEmpty()) {
            setClients({});
            Q_EMIT storeChanged();
        }
        return true;
    }
    m_mirrorsFile = false;
    QList<ClientProfile> clients;
    bool mirrors = false;
    if (!m_engine->readAll(&clients, &mirrors, error))
        return false;
    setClients(std::move(clients));
    m_mirrorsFile = mirrors;
    readAllRenewalRecords();
    Q_EMIT storeChanged();
    return true;
}

void CredentialStore::readAllRenewalRecords()
{
    m_renewals.clear();
    m_receipts.clear();
    if (!isOpen() || !m_holdsClients)
        return;
    // A database whose log cannot be read still lists its clients; their
    // renewals just show as unknown.
    RenewalBook::SetTimes receipts;
    const QList<RenewalRecord> records = renewals().lastRenewals(nullptr, &receipts);
    takeRenewalRecords(records, receipts);
}

void CredentialStore::readRenewalRecords(const QStringList &clients)
{
    for (const QString &client : clients) {
        m_renewals.remove(client);
        m_receipts.remove(client);
    }
    if (!isOpen() || !m_holdsClients || clients.isEmpty())
        return;
    RenewalBook::SetTimes receipts;
    const QList<RenewalRecord> records = renewals().lastRenewals(nullptr, clients, &receipts);
    takeRenewalRecords(records, receipts);
}

void CredentialStore::takeRenewalRecords(const QList<RenewalRecord> &records,
                                         const QHash<QPair<QString, QString>, QDateTime> &receipts)
{
    for (const RenewalRecord &record : records)
        m_renewals[record.client].insert(record.service, record);
    for (auto it = receipts.cbegin(); it != receipts.cend(); ++it)
        m_receipts[it.key().first].insert(it.key().second, it.value());
}

std::optional<CredentialStore::RenewalRecord> CredentialStore::lastRenewal(const QString &client,
                                                                            const QString &service) const
{
    const auto sets = m_renewals.constFind(client);
    if (sets == m_renewals.cend())
        return std::nullopt;
    const auto it = sets->constFind(service);
    return it == sets->cend() ? std::nullopt : std::optional<RenewalRecord>(*it);
}

QDateTime CredentialStore::refreshTokenTime(const QString &client, const QString &service) const
{
    return m_receipts.value(client).value(service);
}

bool CredentialStore::prepareLocalUpdate(const QString &clientName)
{
    m_pending = LocalUpdate();
    if (!m_mirrorsFile)
        return false;
    LocalUpdate update;
    update.name = clientName;
    // Read back rather than copied from the caller, so the list holds what a
    // reload would read.
    if (!m_engine->readBack(clientName, &update.client, &update.exists))
        return false;
    update.ready = true;
    m_pending = std::move(update);
    return true;
}

bool CredentialStore::finishWrite(QString *error)
{
    LocalUpdate update = std::move(m_pending);
    m_pending = LocalUpdate();
    if (!update.ready || !m_mirrorsFile)
        return reloadFromDatabase(error);

    // A miss changes nothing and says nothing.
    QStringList written;
    if (putClient(std::move(update.client), update.exists)) {
        readRenewalRecords({update.name});
        written.append(update.name);
    }
    // What others wrote before this write is taken in now, not at the next
    // look, so the list after a write is the database's; one signal tells
    // of both.
    if (m_engine->othersKnownToHaveChanged())
        return applyOthersChanges(error, written);
    if (!written.isEmpty())
        Q_EMIT clientsChanged(written);
    return true;
}

bool CredentialStore::putClient(ClientProfile client, bool exists)
{
    const auto byName = [](const ClientProfile &profile, const QString &name) { return profile.name < name; };
    const auto at = std::lower_bound(m_clients.begin(), m_clients.end(), client.name, byName);
    const bool listed = at != m_clients.end() && at->name == client.name;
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

bool CredentialStore::beginWrite(const QStringList &clientNames, QString *error)
{
    m_engine->forgetLockWait();
    if (!m_engine->beginWrite(error)) {
        // SQLite's write lock covers the whole file: no one client to name.
        if (clientNames.size() == 1)
            explainLockWait(clientNames.first(), error);
        else if (!m_engine->lockWait().isEmpty())
            setError(error, tr("The credential database is locked by another session; try again (%1)")
                                .arg(m_engine->lockWait()));
        return false;
    }
    for (const QString &name : clientNames) {
        if (!m_engine->lockClient(name, error)) {
            explainLockWait(name, error);
            rollback();
            return false;
        }
    }
    return true;
}

void CredentialStore::explainLockWait(const QString &clientName, QString *error) const
{
    // A lock wait is bounded (the busy timeout, the server's lock_timeout), so
    // a session that holds on ends in this message, not in a hang.
    const QString words = m_engine->lockWait();
    if (!words.isEmpty())
        setError(error, tr("Client %1 is locked by another session; try again (%2)").arg(clientName, words));
}

bool CredentialStore::dropLeasesOfRemovedSets(const QString &clientName, const ClientProfile &before,
                                              const QMap<QString, ServiceCredential> &after, QString *error)
{
    // A lease outliving its set would hold up the set connected again under
    // that name.
    RenewalBook book = renewals();
    for (auto it = before.services.cbegin(); it != before.services.cend(); ++it) {
        if (!after.contains(it.key()) && !book.dropLeases(clientName, it.key(), error))
            return false;
    }
    return true;
}

bool CredentialStore::commitWrite(QString *error)
{
    QSqlDatabase database = m_engine->database();
    m_engine->aboutToCommit();
    if (!database.commit()) {
        setError(error, tr("Unable to commit credential changes: %1").arg(m_engine->errorText(database.lastError())));
        rollback();
        return false;
    }
    m_engine->writeCommitted();
    return true;
}

void CredentialStore::rollback()
{
    m_engine->database().rollback();
    m_engine->writeAbandoned();
}

bool CredentialStore::addOrUpdateClient(const ClientProfile &profile, QString *error)
{
    if (!ensureOpen(error))
        return false;
    const QString clientName = profile.name.trimmed();
    if (clientName.isEmpty()) {
        setError(error, tr("Client name cannot be empty"));
        return false;
    }
    // Only this client's rows are read before the write, under its lock, to
    // see which refresh tokens are new: a plain transaction does.
    m_engine->forgetLockWait();
    QSqlDatabase database = m_engine->database();
    if (!database.transaction()) {
        setError(error, tr("Unable to start transaction: %1").arg(m_engine->errorText(database.lastError())));
        explainLockWait(clientName, error);
        return false;
    }
    m_engine->writeStarted();
    ClientProfile before;
    bool existed = false;
    if (!m_engine->lockClient(clientName, error) || !m_engine->readClient(clientName, &before, &existed, error)
        || !m_engine->writeClient(clientName, profile.services, error)
        || !dropLeasesOfRemovedSets(clientName, before, profile.services, error)) {
        explainLockWait(clientName, error);
        rollback();
        return false;
    }
    noteNewRefreshTokens(clientName, before, profile.services);
    prepareLocalUpdate(clientName);
    if (!commitWrite(error)) {
        explainLockWait(clientName, error);
        return false;
    }
    return finishWrite(error);
}

bool CredentialStore::updateClient(const QString &name, const ClientChange &change, QString *error)
{
    if (!ensureOpen(error))
        return false;
    const QString clientName = name.trimmed();
    if (clientName.isEmpty()) {
        setError(error, tr("Client name cannot be empty"));
        return false;
    }
    if (!beginWrite({clientName}, error))
        return false;

    if (!changeStoredClient(clientName, change, error))
        return false;
    prepareLocalUpdate(clientName);
    if (!commitWrite(error)) {
        explainLockWait(clientName, error);
        return false;
    }
    return finishWrite(error);
}

bool CredentialStore::changeStoredClient(const QString &clientName, const ClientChange &change, QString *error)
{
    ClientProfile stored;
    bool exists = false;
    if (!m_engine->readClient(clientName, &stored, &exists, error)) {
        explainLockWait(clientName, error);
        rollback();
        return false;
    }
    const ClientProfile before = stored;
    if (!change(stored, exists, error)) {
        rollback();
        return false;
    }
    if (!m_engine->writeClient(clientName, stored.services, error)
        || !dropLeasesOfRemovedSets(clientName, before, stored.services, error)) {
        explainLockWait(clientName, error);
        rollback();
        return false;
    }
    noteNewRefreshTokens(clientName, before, stored.services);
    return true;
}

bool CredentialStore::mergeServices(const QString &name, const QMap<QString, ServiceCredential> &services,
                                    QString *error)
{
    return updateClient(
        name,
        [&services](ClientProfile &stored, bool, QString *) {
            for (auto it = services.cbegin(); it != services.cend(); ++it)
                stored.services.insert(it.key(), it.value());
            return true;
        },
        error);
}

bool CredentialStore::updateClients(const QStringList &names, const ClientChange &change, QString *error)
{
    if (!ensureOpen(error))
        return false;
    // Locked in one order by everyone, so two imports cannot deadlock.
    QStringList ordered;
    for (const QString &name : names)
        ordered.append(name.trimmed());
    ordered.sort();
    ordered.removeDuplicates();
    if (!beginWrite(ordered, error))
        return false;
    for (const QString &name : names) {
        const QString clientName = name.trimmed();
        if (clientName.isEmpty()) {
            setError(error, tr("Client name cannot be empty"));
            rollback();
            return false;
        }
        if (!changeStoredClient(clientName, change, error))
            return false;
    }
    if (!commitWrite(error)) {
        if (ordered.size() == 1)
            explainLockWait(ordered.first(), error);
        return false;
    }
    return reloadFromDatabase(error);
}

bool CredentialStore::removeClient(const QString &name, QString *error)
{
    if (!ensureOpen(error))
        return false;
    m_engine->forgetLockWait();
    QSqlDatabase database = m_engine->database();
    if (!database.transaction()) {
        setError(error, tr("Unable to start transaction: %1").arg(m_engine->errorText(database.lastError())));
        explainLockWait(name, error);
        return false;
    }
    m_engine->writeStarted();
    QSqlQuery remove(database);
    remove.prepare(QStringLiteral("DELETE FROM credentials WHERE client_name = ?"));
    remove.addBindValue(name);
    QString lockError;
    if (!m_engine->lockClient(name, &lockError) || !remove.exec()) {
        setError(error, tr("Failed to remove client: %1")
                            .arg(lockError.isEmpty() ? m_engine->errorText(remove.lastError()) : lockError));
        explainLockWait(name, error);
        rollback();
        return false;
    }
    const int removed = remove.numRowsAffected();
    remove.finish();
    if (!renewals().dropLeases(name, QString(), error)) {
        explainLockWait(name, error);
        rollback();
        return false;
    }
    prepareLocalUpdate(name);
    m_engine->aboutToCommit();
    if (!database.commit()) {
        setError(error, tr("Unable to commit removal: %1").arg(m_engine->errorText(database.lastError())));
        explainLockWait(name, error);
        rollback();
        return false;
    }
    m_engine->writeCommitted();
    const bool reloaded = finishWrite(error);
    return removed > 0 && reloaded;
}

CredentialStore::LeaseState CredentialStore::takeRenewalLease(const QString &client, const QString &service,
                                                              const QString &holder, int lifetimeMs,
                                                              ClientProfile *current, QString *error)
{
    if (!ensureOpen(error) || !beginWrite({client}, error))
        return LeaseState::Failed;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    RenewalBook book = renewals();
    const std::optional<bool> busy =
        book.heldByAnother(client, service, holder, now, now + lifetimeMs + kLeaseClockSkewMs, error);
    if (!busy || *busy) {
        if (!busy)
            explainLockWait(client, error);
        rollback();
        return busy ? LeaseState::Busy : LeaseState::Failed;
    }
    bool exists = false;
    if (!book.take(client, service, holder, now + lifetimeMs, error)
        || !m_engine->readClient(client, current, &exists, error)) {
        explainLockWait(client, error);
        rollback();
        return LeaseState::Failed;
    }
    if (!commitWrite(error)) {
        explainLockWait(client, error);
        return LeaseState::Failed;
    }
    return LeaseState::Taken;
}

QList<CredentialStore::LeaseInfo> CredentialStore::heldLeases(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return renewals().heldLeases(QDateTime::currentMSecsSinceEpoch(), error);
}

bool CredentialStore::releaseRenewalLease(const QString &client, const QString &service, const QString &holder,
                                          QString *error)
{
    // A transaction of its own, so that the lease counter's move is known as
    // this program's.
    if (!ensureOpen(error) || !beginWrite({}, error))
        return false;
    if (!renewals().release(client, service, holder, error)) {
        rollback();
        return false;
    }
    return commitWrite(error);
}

bool CredentialStore::finishRenewal(const QString &client, const QString &service, const QString &holder,
                                    const ClientChange &change, QString *error)
{
    if (!ensureOpen(error) || !beginWrite({client}, error))
        return false;
    RenewalBook book = renewals();
    ClientProfile stored;
    bool exists = false;
    if (!book.release(client, service, holder, error) || !m_engine->readClient(client, &stored, &exists, error)) {
        explainLockWait(client, error);
        rollback();
        return false;
    }
    const ClientProfile before = stored;
    if (!change(stored, exists, error)) {
        // The tokens are not written, but the lease goes: keeping it would only
        // make the next renewer wait for nothing.
        QString ignored;
        commitWrite(&ignored);
        return false;
    }
    if (!m_engine->writeClient(client, stored.services, error)) {
        explainLockWait(client, error);
        rollback();
        return false;
    }
    noteNewRefreshTokens(client, before, stored.services);
    // The record rides in the same commit: one sync fewer per renewal. Inside
    // a savepoint, because a failed statement spoils a PostgreSQL transaction
    // and a record that cannot be written must not cost the new tokens.
    QSqlQuery savepoint(m_engine->database());
    if (savepoint.exec(QStringLiteral("SAVEPOINT renewal_record"))) {
        QString ignored;
        savepoint.exec(book.record(client, service, RenewalCause::Renewed, QString(), &ignored)
                           ? QStringLiteral("RELEASE SAVEPOINT renewal_record")
                           : QStringLiteral("ROLLBACK TO SAVEPOINT renewal_record"));
    }
    prepareLocalUpdate(client);
    if (!commitWrite(error)) {
        explainLockWait(client, error);
        return false;
    }
    return finishWrite(error);
}

namespace {

/*! The distinct client names of \a items in one order for everyone, so
 *  that two writers locking several clients cannot deadlock. */
template<typename Items, typename Name>
QStringList lockOrder(const Items &items, Name name)
{
    QStringList names;
    for (const auto &item : items)
        names.append(name(item));
    names.sort();
    names.removeDuplicates();
    return names;
}

} // namespace

QList<CredentialStore::TakenLease> CredentialStore::takeRenewalLeases(const QList<QPair<QString, QString>> &sets,
                                                                      const QString &holder, int lifetimeMs)
{
    QList<TakenLease> taken(sets.size());
    const auto oneByOne = [&] {
        for (qsizetype index = 0; index < sets.size(); ++index) {
            TakenLease &lease = taken[index];
            lease = TakenLease();
            lease.state = takeRenewalLease(sets.at(index).first, sets.at(index).second, holder, lifetimeMs,
                                           &lease.current, &lease.error);
        }
        return taken;
    };
    if (sets.size() <= 1 || !isOpen())
        return oneByOne();

    QString error;
    bool ok = beginWrite(lockOrder(sets, [](const QPair<QString, QString> &set) { return set.first; }), &error);
    if (ok) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        RenewalBook book = renewals();
        QHash<QString, ClientProfile> read; // a client with several sets is read once
        for (qsizetype index = 0; ok && index < sets.size(); ++index) {
            const QString &client = sets.at(index).first;
            const QString &service = sets.at(index).second;
            const std::optional<bool> busy =
                book.heldByAnother(client, service, holder, now, now + lifetimeMs + kLeaseClockSkewMs, &error);
            if (!busy) {
                ok = false;
                break;
            }
            if (*busy) {
                taken[index].state = LeaseState::Busy;
                continue;
            }
            auto current = read.find(client);
            if (current == read.end()) {
                ClientProfile profile;
                bool exists = false;
                if (!m_engine->readClient(client, &profile, &exists, &error)) {
                    ok = false;
                    break;
                }
                current = read.insert(client, profile);
            }
            if (!book.take(client, service, holder, now + lifetimeMs, &error)) {
                ok = false;
                break;
            }
            taken[index].state = LeaseState::Taken;
            taken[index].current = current.value();
        }
        if (!ok)
            rollback();
        else
            ok = commitWrite(&error);
    }
    // Whatever stood in the way is found again, set by set, and named there.
    return ok ? taken : oneByOne();
}

QList<CredentialStore::EndResult> CredentialStore::finishRenewals(const QList<RenewalEnd> &ends)
{
    QList<EndResult> results(ends.size());
    if (ends.isEmpty())
        return results;
    bool refused = false;
    QString error;
    if (finishRenewalGroup(ends, &refused, &error)) {
        for (EndResult &result : results)
            result.written = true;
        return results;
    }
    if (ends.size() == 1) {
        results[0].refused = refused;
        results[0].error = error;
        return results;
    }
    // Tokens that arrived are worth a transaction each rather than being
    // lost with a neighbour's failure.
    for (qsizetype index = 0; index < ends.size(); ++index)
        results[index] = finishRenewals({ends.at(index)}).constFirst();
    return results;
}

QList<QPair<QString, QString>> CredentialStore::storedTokens(const QList<QPair<QString, QString>> &sets,
                                                            QString *error) const
{
    QList<QPair<QString, QString>> tokens(sets.size());
    if (!ensureOpen(error) || sets.isEmpty())
        return tokens;
    QSqlDatabase database = m_engine->database();
    // One read transaction: one snapshot, and SQLite takes its lock once.
    const bool transaction = database.transaction();
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT access_token, refresh_token FROM credentials "
                                 "WHERE client_name = ? AND service_name = ?"));
    for (qsizetype index = 0; index < sets.size(); ++index) {
        query.bindValue(0, sets.at(index).first);
        query.bindValue(1, sets.at(index).second);
        if (!query.exec()) {
            setError(error, tr("Failed to read credential data: %1").arg(m_engine->errorText(query.lastError())));
            break;
        }
        if (query.next())
            tokens[index] = {query.value(0).toString(), query.value(1).toString()};
        query.finish();
    }
    if (transaction)
        database.commit();
    return tokens;
}

bool CredentialStore::finishRenewalGroup(const QList<RenewalEnd> &ends, bool *refused, QString *error)
{
    *refused = false;
    if (!ensureOpen(error))
        return false;
    const QStringList names = lockOrder(ends, [](const RenewalEnd &end) { return end.client; });
    if (!beginWrite(names, error))
        return false;
    RenewalBook book = renewals();
    QStringList changed;
    for (const RenewalEnd &end : ends) {
        if (end.releaseLease && !book.release(end.client, end.service, end.holder, error)) {
            explainLockWait(end.client, error);
            rollback();
            return false;
        }
        if (end.change) {
            bool changeRefused = false;
            const ClientChange change = [&end, &changeRefused](ClientProfile &stored, bool exists, QString *why) {
                changeRefused = !end.change(stored, exists, why);
                return !changeRefused;
            };
            if (!changeStoredClient(end.client, change, error)) {
                *refused = changeRefused;
                return false;
            }
            if (!changed.contains(end.client))
                changed.append(end.client);
        }
        if (!end.record)
            continue;
        // As in finishRenewal(): a record that cannot be written must not
        // cost the new tokens, nor spoil a PostgreSQL transaction.
        QSqlQuery savepoint(m_engine->database());
        if (savepoint.exec(QStringLiteral("SAVEPOINT renewal_record"))) {
            QString ignored;
            savepoint.exec(book.record(end.client, end.service, end.cause, end.message, &ignored)
                               ? QStringLiteral("RELEASE SAVEPOINT renewal_record")
                               : QStringLiteral("ROLLBACK TO SAVEPOINT renewal_record"));
        }
    }
    // The memory copy takes each written client as read back in the
    // transaction; when one cannot be, everything is read again instead.
    QList<LocalUpdate> updates;
    bool piecemeal = m_holdsClients;
    for (const QString &name : std::as_const(changed)) {
        piecemeal = piecemeal && prepareLocalUpdate(name);
        if (piecemeal)
            updates.append(m_pending);
    }
    m_pending = LocalUpdate();
    if (!commitWrite(error)) {
        if (names.size() == 1)
            explainLockWait(names.first(), error);
        return false;
    }
    // Committed: a list that cannot be brought up to date does not undo it.
    if (!m_holdsClients)
        return true; // a store opened without its clients keeps none
    if (!piecemeal) {
        reloadFromDatabase(nullptr);
        return true;
    }
    for (LocalUpdate &update : updates) {
        m_pending = std::move(update);
        finishWrite(nullptr);
    }
    // Ends that only recorded an outcome change what views show all the same.
    QStringList recorded;
    for (const RenewalEnd &end : ends) {
        if (end.record && !changed.contains(end.client) && !recorded.contains(end.client))
            recorded.append(end.client);
    }
    for (const QString &client : std::as_const(recorded))
        renewalRecordsWritten(client);
    return true;
}

QString CredentialStore::apiKeyPrefix()
{
    return QStringLiteral(TALLYFORGE_API_KEY_PREFIX);
}

bool CredentialStore::setAPIKey(const QString &apiKey, QString *error)
{
    if (!ensureOpen(error))
        return false;
    const QString key = apiKey.trimmed();
    if (key.isEmpty()) {
        setError(error, tr("API key cannot be empty"));
        return false;
    }
    if (!apiKey.startsWith(apiKeyPrefix(), Qt::CaseSensitive)) {
        setError(error, tr("API key format is invalid: the key must start with \"%1\"").arg(apiKeyPrefix()));
        return false;
    }
    if (!beginWrite({}, error))
        return false;
    QSqlQuery query(m_engine->database());
    query.prepare(m_engine->upsert(QStringLiteral("api_keys"),
                                   {QStringLiteral("id"), QStringLiteral("api_key"), QStringLiteral("created_at")},
                                   {QStringLiteral("id")}));
    query.addBindValue(1);
    query.addBindValue(key);
    query.addBindValue(QDateTime::currentSecsSinceEpoch());
    if (!query.exec()) {
        setError(error, tr("Failed to store API key: %1").arg(query.lastError().text()));
        rollback();
        return false;
    }
    query.finish();
    if (!commitWrite(error))
        return false;
    Q_EMIT apiKeyChanged();
    return true;
}

QString CredentialStore::getAPIKey(QString *error) const
{
    if (!ensureOpen(error))
        return QString();
    QSqlQuery query(m_engine->database());
    if (!query.exec(QStringLiteral("SELECT api_key FROM api_keys WHERE id = 1"))) {
        setError(error, tr("Failed to retrieve API key: %1").arg(query.lastError().text()));
        return QString();
    }
    return query.next() ? query.value(0).toString() : QString();
}

bool CredentialStore::clearAPIKey(QString *error)
{
    if (!ensureOpen(error))
        return false;
    if (!beginWrite({}, error))
        return false;
    QSqlQuery query(m_engine->database());
    if (!query.exec(QStringLiteral("DELETE FROM api_keys WHERE id = 1"))) {
        setError(error, tr("Failed to clear API key: %1").arg(query.lastError().text()));
        rollback();
        return false;
    }
    const bool removed = query.numRowsAffected() > 0;
    query.finish();
    if (!commitWrite(error))
        return false;
    if (removed)
        Q_EMIT apiKeyChanged();
    return true;
}

QList<CredentialStore::SetSummary> CredentialStore::setSummaries(QString *error) const
{
    QList<SetSummary> sets;
    if (!ensureOpen(error))
        return sets;
    // The tokens' presence is worked out by the database, so they never
    // leave it; the order is the one clients() gives (exact names, then keys).
    QSqlQuery query(m_engine->database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "SELECT client_name, service_name, client_id, expires_at, "
            "CASE WHEN COALESCE(access_token, '') = '' THEN 0 ELSE 1 END, "
            "CASE WHEN COALESCE(refresh_token, '') = '' THEN 0 ELSE 1 END FROM credentials"))) {
        setError(error, tr("Failed to read credential data: %1").arg(query.lastError().text()));
        return sets;
    }
    while (query.next()) {
        SetSummary set;
        set.client = query.value(0).toString();
        set.service = query.value(1).toString();
        if (set.client.isEmpty() || set.service.isEmpty())
            continue;
        set.clientId = query.value(2).toString();
        set.expiresAt = query.value(3).toString();
        set.hasAccessToken = query.value(4).toInt() != 0;
        set.hasRefreshToken = query.value(5).toInt() != 0;
        sets.append(std::move(set));
    }
    std::sort(sets.begin(), sets.end(), [](const SetSummary &a, const SetSummary &b) {
        return a.client != b.client ? a.client < b.client : a.service < b.service;
    });
    return sets;
}

bool CredentialStore::recordRenewal(const QString &client, const QString &service, bool ok,
                                    const QString &message, QString *error)
{
    // A failure of unknown cause is one a person looks at.
    return recordRenewalOutcome(client, service, ok ? RenewalCause::Renewed : RenewalCause::NeedsReconnect, message,
                                error);
}

bool CredentialStore::recordRenewalOutcome(const QString &client, const QString &service, RenewalCause cause,
                                           const QString &message, QString *error)
{
    return ensureOpen(error)
        && writeRenewalRecords(client, [&](RenewalBook &book) { return book.record(client, service, cause, message, error); },
                               error);
}

bool CredentialStore::writeRenewalRecords(const QString &client, const std::function<bool(RenewalBook &)> &write,
                                          QString *error)
{
    // One transaction, so that the feed rows it leaves are known as this
    // program's and the record's read and write go together.
    if (!beginWrite({client}, error))
        return false;
    RenewalBook book = renewals();
    if (!write(book)) {
        explainLockWait(client, error);
        rollback();
        return false;
    }
    if (!commitWrite(error)) {
        explainLockWait(client, error);
        return false;
    }
    renewalRecordsWritten(client);
    return true;
}

void CredentialStore::renewalRecordsWritten(const QString &client)
{
    if (!m_holdsClients)
        return;
    readRenewalRecords({client});
    Q_EMIT clientsChanged({client});
}

bool CredentialStore::clearTemporaryFailure(const QString &client, const QString &service, QString *error)
{
    return ensureOpen(error)
        && writeRenewalRecords(
               client, [&](RenewalBook &book) { return book.clearTemporaryFailure(client, service, error); }, error);
}

QHash<QPair<QString, QString>, QDateTime> CredentialStore::refreshTokenTimes(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return renewals().refreshTokenTimes(error);
}

void CredentialStore::noteNewRefreshTokens(const QString &clientName, const ClientProfile &before,
                                           const QMap<QString, ServiceCredential> &after)
{
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        if (!it->refreshToken.isEmpty() && before.services.value(it.key()).refreshToken != it->refreshToken)
            changed.append(it.key());
    }
    if (changed.isEmpty())
        return;
    // Inside a savepoint: a failed statement spoils a PostgreSQL transaction,
    // and a role that may not create the receipts table must still be able
    // to store tokens.
    QSqlQuery savepoint(m_engine->database());
    if (!savepoint.exec(QStringLiteral("SAVEPOINT token_receipt")))
        return;
    RenewalBook book = renewals();
    bool ok = true;
    for (const QString &service : std::as_const(changed))
        ok = ok && book.noteNewRefreshToken(clientName, service, nullptr);
    savepoint.exec(ok ? QStringLiteral("RELEASE SAVEPOINT token_receipt")
                      : QStringLiteral("ROLLBACK TO SAVEPOINT token_receipt"));
}

QList<CredentialStore::RenewalRecord> CredentialStore::lastRenewals(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return renewals().lastRenewals(error);
}

bool CredentialStore::forgetRenewals(const QString &client, const QString &service, QString *error)
{
    return ensureOpen(error)
        && writeRenewalRecords(client, [&](RenewalBook &book) { return book.forget(client, service, error); },
                               error);
}

} // namespace skills
