/*
 * Fronts the credential database for the suite's programs. Opening builds an engine for the
 * address, and when clients are held, a ClientList in memory mirrors the database's rows and
 * renewal records. Writes go through ClientWrites, RenewalLeases, RenewalLog or ApiKeyRow on that
 * engine; afterwards finishWrite either puts the read-back client into the list or reloads
 * everything, taking in other writers' changes first so the list matches the database. Signals
 * then say which clients changed, that sets changed, or that the API key did. Every database call
 * goes through ensureOpen first.
 */
#include "skills/store/credentialstore.h"

#include "skills/common/errorout.h"
#include "skills/store/apikeyrow.h"
#include "skills/store/clientwrites.h"
#include "skills/store/enginefactory.h"
#include "skills/store/renewallog.h"
#include "skills/store/storeengine.h"

#include <algorithm>

namespace skills {

CredentialStore::CredentialStore(QObject *parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("credential-store-%1").arg(QString::number(reinterpret_cast<quintptr>(this), 16)))
{ }

CredentialStore::~CredentialStore()
{
    close();
}

bool CredentialStore::isOpen() const
{
    // The engine is null before the first open and after close().
    return m_engine && m_engine->isOpen();
}

bool CredentialStore::ensureOpen(QString *error) const
{
    if (isOpen())
        return true;
    setError(error, tr("Credential database is not open"));
    return false;
}

RenewalLeases CredentialStore::leases() const
{
    // The list is passed only when clients are held, so a store opened without them never touches
    // it. The engine is dereferenced, so callers check ensureOpen first.
    return RenewalLeases(*m_engine, m_holdsClients ? &m_list : nullptr);
}

StoreEngine *CredentialStore::recordSource() const
{
    return isOpen() && m_holdsClients ? m_engine.get() : nullptr;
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
    // Any earlier database is closed first, so a failed open leaves the store closed rather than
    // still on the old file.
    close();
    // Set before the path is checked, so it keeps what was asked even when opening fails.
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
    // Changes the engine reports from elsewhere are taken in as they arrive, with nowhere to
    // report an error.
    connect(m_engine.get(), &StoreEngine::changed, this, [this] { applyOthersChanges(nullptr); });
    if (!m_engine->open(address, error)) {
        // close() drops the half-made engine together with this connection.
        close();
        return false;
    }
    m_databasePath = m_engine->location();
    // Without clients, nothing is read and no watch is started.
    if (!m_holdsClients)
        return true;
    const bool loaded = reloadFromDatabase(error);
    // The watch restarts even when loading failed, so later changes still arrive.
    restartWatch();
    return loaded;
}

void CredentialStore::setWatchInterval(int msec)
{
    // A negative interval is treated as 0.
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
    // The cheap check comes first; nothing changed elsewhere means nothing to apply.
    if (!isOpen() || !m_engine->othersChanged())
        return true;
    return applyOthersChanges(error);
}

bool CredentialStore::applyOthersChanges(QString *error, const QStringList &alsoChanged, bool ownWrite)
{
    if (!isOpen() || !m_holdsClients)
        return true;
    QStringList names = alsoChanged;
    bool apiKey = false;
    bool setsChanged = false;
    // names starts with the clients this store just wrote, so its own and others' changes go out
    // in one clientsChanged; a list that cannot take the changes in piece by piece is read again
    // in full.
    if (!m_list.takeOthersChanges(*m_engine, &names, &apiKey, &setsChanged))
        return reloadFromDatabase(error);
    if (!names.isEmpty())
        Q_EMIT clientsChanged(names);
    // Renewal records, leases and the key alone leave every client's sets as
    // they were: callers of storeChanged() hear only of writes of sets.
    if (ownWrite || setsChanged)
        Q_EMIT storeChanged();
    if (apiKey)
        Q_EMIT apiKeyChanged();
    return true;
}

void CredentialStore::close()
{
    // Its statements must be gone before the connection closes.
    if (m_engine)
        m_engine->close();
    m_engine.reset();
    // With the mirror flag cleared, finishWrite reloads in full instead of patching a list that no
    // longer matches any file.
    m_list.setMirrorsFile(false);
    m_databasePath.clear();
}

void CredentialStore::clear()
{
    // Clearing an empty list emits nothing.
    if (m_list.isEmpty())
        return;
    m_list.set({});
    // The emptied list no longer matches the database, so the next write reloads it in full.
    m_list.setMirrorsFile(false);
    Q_EMIT reloaded();
    Q_EMIT storeChanged();
}

QList<ClientProfile> CredentialStore::clients() const
{
    return m_list.clients();
}

const ClientProfile *CredentialStore::findClient(const QString &name, Qt::CaseSensitivity sensitivity) const
{
    return m_list.find(name, sensitivity);
}

std::optional<ClientProfile> CredentialStore::clientForListedName(const QString &name) const
{
    return m_list.forListedName(name);
}

QStringList CredentialStore::servicesForClient(const QString &name) const
{
    const ClientProfile *profile = findClient(name);
    // An unknown name gives an empty list.
    return profile ? profile->services.keys() : QStringList();
}

bool CredentialStore::reload(QString *error)
{
    return reloadFromDatabase(error);
}

bool CredentialStore::reloadFromDatabase(QString *error)
{
    if (!isOpen()) {
        // A closed store holds no clients; signals go out only when there was something to empty.
        if (!m_list.isEmpty()) {
            m_list.set({});
            Q_EMIT reloaded();
            Q_EMIT storeChanged();
        }
        return true;
    }
    // Marked stale before reading, so a failed read leaves the list flagged and the next write
    // reloads instead of patching it.
    m_list.setMirrorsFile(false);
    QList<ClientProfile> clients;
    bool mirrors = false;
    if (!m_engine->readAll(&clients, &mirrors, error))
        return false;
    m_list.set(std::move(clients));
    m_list.setMirrorsFile(mirrors);
    m_list.readAllRecords(recordSource());
    Q_EMIT reloaded();
    Q_EMIT storeChanged();
    return true;
}

std::optional<CredentialStore::RenewalRecord> CredentialStore::lastRenewal(const QString &client,
                                                                           const QString &service) const
{
    return m_list.lastRenewal(client, service);
}

QDateTime CredentialStore::refreshTokenTime(const QString &client, const QString &service) const
{
    return m_list.refreshTokenTime(client, service);
}

bool CredentialStore::finishWrite(ClientList::Update update, QString *error, bool announce)
{
    // The list is patched only when the write produced a read-back and the list is known to match
    // the database; otherwise it is read again in full.
    if (!update.ready || !m_list.mirrorsFile())
        return reloadFromDatabase(error);

    // A miss changes nothing and says nothing.
    QStringList written;
    if (m_list.put(std::move(update.client), update.exists)) {
        // Only this client's renewal records are read again.
        m_list.readRecords(recordSource(), {update.name});
        written.append(update.name);
    }
    // What others wrote before this write is taken in now, not at the next
    // look, so the list after a write is the database's; one signal tells
    // of both.
    if (m_engine->othersKnownToHaveChanged())
        return applyOthersChanges(error, written, announce);
    if (!written.isEmpty())
        Q_EMIT clientsChanged(written);
    // Even a write that matched nothing (a removal of a client not stored)
    // tells its callers, once, that it is done.
    if (announce)
        Q_EMIT storeChanged();
    return true;
}

bool CredentialStore::addOrUpdateClient(const ClientProfile &profile, QString *error)
{
    // Only this client's rows are read before the write, under its lock, to
    // see which refresh tokens are new and which sets' leases go.
    return updateClient(
        profile.name,
        [&profile](ClientProfile &stored, bool, QString *) {
            // Every set of the client is replaced, so sets missing from profile are dropped, and
            // ClientRewrite drops their leases with them; the exists flag is not looked at.
            stored.services = profile.services;
            return true;
        },
        error);
}

bool CredentialStore::updateClient(const QString &name, const ClientChange &change, QString *error)
{
    ClientList::Update update;
    if (!ensureOpen(error) || !ClientWrites(*m_engine, m_list).update(name, change, &update, error))
        return false;
    // Runs after the commit, so a list that fails to update does not undo the write.
    return finishWrite(std::move(update), error);
}

bool CredentialStore::mergeServices(const QString &name, const QMap<QString, ServiceCredential> &services,
                                    QString *error)
{
    return updateClient(
        name,
        [&services](ClientProfile &stored, bool, QString *) {
            // Only the given sets are inserted or replaced; the client's other sets stay as they
            // were.
            for (auto it = services.cbegin(); it != services.cend(); ++it)
                stored.services.insert(it.key(), it.value());
            return true;
        },
        error);
}

bool CredentialStore::updateClients(const QStringList &names, const ClientChange &change, QString *error)
{
    // An empty ImportedRenewals makes updateAll put no renewal records.
    return updateClients(names, change, ImportedRenewals(), error);
}

bool CredentialStore::updateClients(const QStringList &names, const ClientChange &change,
                                    const ImportedRenewals &renewals, QString *error)
{
    if (!ensureOpen(error) || !ClientWrites(*m_engine, m_list).updateAll(names, change, renewals, error))
        return false;
    // A write of several clients reads nothing back, so the list is reloaded in full.
    return reloadFromDatabase(error);
}

bool CredentialStore::removeClient(const QString &name, QString *error)
{
    bool removed = false;
    ClientList::Update update;
    if (!ensureOpen(error) || !ClientWrites(*m_engine, m_list).remove(name, &removed, &update, error))
        return false;
    const bool reloaded = finishWrite(std::move(update), error);
    // False when nothing was stored under the name, though the list was still brought up to date
    // and storeChanged sent.
    return removed && reloaded;
}

CredentialStore::LeaseState CredentialStore::takeRenewalLease(const QString &client, const QString &service,
                                                              const QString &holder, int lifetimeMs,
                                                              ClientProfile *current, QString *error)
{
    if (!ensureOpen(error))
        return LeaseState::Failed;
    return leases().take(client, service, holder, lifetimeMs, current, error);
}

QList<CredentialStore::LeaseInfo> CredentialStore::heldLeases(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return leases().held(error);
}

QList<CredentialStore::LeaseInfo> CredentialStore::abandonedLeases(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return leases().abandoned(error);
}

bool CredentialStore::releaseRenewalLease(const QString &client, const QString &service, const QString &holder,
                                          QString *error)
{
    return ensureOpen(error) && leases().release(client, service, holder, error);
}

bool CredentialStore::finishRenewal(const QString &client, const QString &service, const QString &holder,
                                    const ClientChange &change, QString *error)
{
    ClientList::Update update;
    if (!ensureOpen(error) || !leases().finish(client, service, holder, change, &update, error))
        return false;
    return finishWrite(std::move(update), error);
}

QList<CredentialStore::TakenLease> CredentialStore::takeRenewalLeases(const QList<QPair<QString, QString>> &sets,
                                                                      const QString &holder, int lifetimeMs)
{
    QString error;
    if (!ensureOpen(&error))
        return QList<TakenLease>(sets.size(), TakenLease{LeaseState::Failed, {}, error});
    return leases().takeAll(sets, holder, lifetimeMs);
}

QList<CredentialStore::EndResult> CredentialStore::finishRenewals(const QList<RenewalEnd> &ends)
{
    QList<EndResult> results(ends.size());
    if (ends.isEmpty())
        return results;
    bool refused = false;
    bool leaseLost = false;
    QString error;
    // All ends go first as one group in one transaction.
    if (finishRenewalGroup(ends, &refused, &error, &leaseLost)) {
        for (EndResult &result : results)
            result.written = true;
        return results;
    }
    // A single failing end reports its own outcome; this also ends the recursion below.
    if (ends.size() == 1) {
        results[0].refused = refused;
        results[0].leaseLost = leaseLost;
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
    if (!ensureOpen(error))
        return QList<QPair<QString, QString>>(sets.size());
    return leases().storedTokens(sets, error);
}

bool CredentialStore::finishRenewalGroup(const QList<RenewalEnd> &ends, bool *refused, QString *error, bool *leaseLost)
{
    *refused = false;
    RenewalLeases::Written written;
    if (!ensureOpen(error) || !leases().finishAll(ends, &written, refused, error, leaseLost))
        return false;
    // Committed: a list that cannot be brought up to date does not undo it.
    if (!m_holdsClients) {
        // A store opened without its clients keeps none, but whoever
        // listens still hears of new tokens.
        if (!written.updates.isEmpty())
            Q_EMIT storeChanged();
        return true;
    }
    // When the group could not be taken in per client, the list is read afresh; its error is
    // dropped because the write is already committed.
    if (!written.piecemeal) {
        reloadFromDatabase(nullptr);
        return true;
    }
    // One group is one write: one storeChanged() for all its new tokens.
    for (ClientList::Update &update : written.updates)
        finishWrite(std::move(update), nullptr, false);
    // Ends that only recorded an outcome change what views show all the same.
    for (const QString &client : std::as_const(written.recorded))
        renewalRecordsWritten(client);
    if (!written.updates.isEmpty())
        Q_EMIT storeChanged();
    return true;
}

QString CredentialStore::apiKeyPrefix()
{
    // The prefix comes from a macro string literal set at build time.
    return QStringLiteral(TALLYFORGE_API_KEY_PREFIX);
}

bool CredentialStore::setAPIKey(const QString &apiKey, QString *error)
{
    if (!ensureOpen(error) || !ApiKeyRow(*m_engine).set(apiKey, apiKeyPrefix(), error))
        return false;
    Q_EMIT apiKeyChanged();
    return true;
}

QString CredentialStore::getAPIKey(QString *error) const
{
    if (!ensureOpen(error))
        return QString();
    return ApiKeyRow(*m_engine).get(error);
}

bool CredentialStore::clearAPIKey(QString *error)
{
    bool removed = false;
    if (!ensureOpen(error) || !ApiKeyRow(*m_engine).clear(&removed, error))
        return false;
    // apiKeyChanged goes out only when there was a key to clear.
    if (removed)
        Q_EMIT apiKeyChanged();
    return true;
}

QList<CredentialStore::SetSummary> CredentialStore::setSummaries(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return m_engine->readSetSummaries(error);
}

bool CredentialStore::recordRenewal(const QString &client, const QString &service, bool ok, const QString &message,
                                    QString *error)
{
    // A failure of unknown cause is one a person looks at.
    return recordRenewalOutcome(client, service, ok ? RenewalCause::Renewed : RenewalCause::NeedsReconnect, message,
                                error);
}

bool CredentialStore::recordRenewalOutcome(const QString &client, const QString &service, RenewalCause cause,
                                           const QString &message, QString *error)
{
    return ensureOpen(error)
        && renewalRecordsWritten(client, RenewalLog(*m_engine).record(client, service, cause, message, error));
}

bool CredentialStore::renewalRecordsWritten(const QString &client, bool written)
{
    // A failed write's false passes through unchanged; without clients there is no list to
    // refresh.
    if (!written || !m_holdsClients)
        return written;
    // Only this client's records are read again, and only clientsChanged is emitted, since renewal
    // records leave the sets as they were.
    m_list.readRecords(recordSource(), {client});
    Q_EMIT clientsChanged({client});
    return true;
}

bool CredentialStore::clearTemporaryFailure(const QString &client, const QString &service, QString *error)
{
    return ensureOpen(error)
        && renewalRecordsWritten(client, RenewalLog(*m_engine).clearTemporaryFailure(client, service, error));
}

QHash<QPair<QString, QString>, QDateTime> CredentialStore::refreshTokenTimes(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return RenewalLog(*m_engine).refreshTokenTimes(error);
}

QList<CredentialStore::RenewalRecord> CredentialStore::lastRenewals(QString *error) const
{
    if (!ensureOpen(error))
        return {};
    return RenewalLog(*m_engine).lastRenewals(error);
}

bool CredentialStore::forgetRenewals(const QString &client, const QString &service, QString *error)
{
    return ensureOpen(error) && renewalRecordsWritten(client, RenewalLog(*m_engine).forget(client, service, error));
}

} // namespace skills
