/*
 * Implements the part of the credential store that is the same for every engine. open() wraps the
 * subclass's connectTo() and ensureSchema() hooks, and close() clears all per-connection state.
 * has() caches the tables and columns found to exist, and the column-adding helpers bring older
 * schemas up to date. The shared reads and writes of the credentials table also live here. Every
 * statement lists the field columns in CredentialFields::all() order, right after client_name and
 * service_name, so reading and binding go by position.
 */
#include "skills/store/storeengine.h"

#include "skills/common/errorout.h"
#include "skills/store/credentialfields.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace skills {

namespace {

// Reads the field columns that start at \a first, in the table's order.
ServiceCredential credentialFromQuery(const QSqlQuery &query, int first)
{
    // Each field is assigned through its member pointer, one column after another. With first = 2
    // and N fields, it reads columns 2 to N+1, so the query must select columnList() starting at
    // that index.
    ServiceCredential c;
    int column = first;
    for (const CredentialFields::Field &field : CredentialFields::all())
        c.*field.member = query.value(column++).toString();
    return c;
}

} // namespace

StoreEngine::StoreEngine(const QString &connectionName)
    : m_connectionName(connectionName)
{ }

StoreEngine::~StoreEngine()
{
    // Subclasses close in their own destructors, while their part still exists.
    Q_ASSERT(!m_database.isValid());
}

QString StoreEngine::errorText(const QSqlError &error) const
{
    // The lock-wait check runs as a side effect of asking for the text; m_lockWait is mutable so
    // that const callers can still record it.
    if (isLockWait(error))
        m_lockWait = error.databaseText().simplified();
    return error.text();
}

bool StoreEngine::open(const StoreAddress &address, QString *error)
{
    // A second open() first drops the previous connection and its cached presence, lock wait and
    // read-only flag.
    close();
    if (!connectTo(address, error) || !ensureSchema(error)) {
        // Closing again after a failed connect or schema step leaves isOpen() false and the named
        // connection removed, so a later open() starts clean.
        close();
        return false;
    }
    return true;
}

void StoreEngine::close()
{
    // Polling stops, and subclasses get their aboutToClose() while m_database is still valid.
    watch(0);
    aboutToClose();
    if (m_database.isValid()) {
        m_database.close();
        // The handle is reset before removeDatabase(), because Qt warns that a connection is still
        // in use while a QSqlDatabase copy refers to it.
        m_database = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    m_location.clear();
    m_readOnly = false;
    m_lockWait.clear();
    m_present.clear();
}

bool StoreEngine::forgetPresence()
{
    const bool remembered = !m_present.isEmpty();
    m_present.clear();
    return remembered;
}

std::optional<bool> StoreEngine::has(const QString &table, const QString &column, QString *sqlError)
{
    // The cache key is the table alone or "table.column", e.g. "credentials.scope".
    const QString key = column.isEmpty() ? table : table + QLatin1Char('.') + column;
    // Only yes answers are cached; a no or a failed question is asked of the database again next
    // time.
    if (m_present.contains(key))
        return true;
    std::optional<bool> found = hasTable(table, sqlError);
    // Columns are checked only once the table exists; if reading them fails, the answer becomes no
    // value.
    if (found && *found && !column.isEmpty()) {
        const std::optional<QStringList> present = columns(table);
        found = present ? std::optional<bool>(present->contains(column)) : std::nullopt;
    }
    if (found && *found)
        m_present.insert(key);
    return found;
}

bool StoreEngine::isOpen() const
{
    return m_database.isValid() && m_database.isOpen();
}

bool StoreEngine::addMissingColumns(QString *error)
{
    QList<QPair<QString, QString>> wanted;
    // Every field becomes a TEXT column named by its key.
    for (const CredentialFields::Field &field : CredentialFields::all())
        wanted.append({QLatin1String(field.key), QStringLiteral("TEXT")});
    return addColumns(QStringLiteral("credentials"), wanted, error);
}

bool StoreEngine::addMissingLeaseColumns(QString *error)
{
    // Leases written before their holder was recorded show no holder.
    return addColumns(QStringLiteral("renewal_leases"),
                      {{QStringLiteral("program"), QStringLiteral("TEXT")},
                       {QStringLiteral("host"), QStringLiteral("TEXT")},
                       {QStringLiteral("pid"), bigIntegerType()}},
                      error);
}

bool StoreEngine::addColumns(const QString &table, const QList<QPair<QString, QString>> &wanted, QString *error)
{
    // A table whose columns cannot be told is left alone.
    const std::optional<QStringList> present = columns(table);
    if (!present)
        return true;
    for (const auto &column : wanted) {
        if (present->contains(column.first))
            continue;
        QSqlQuery alter(m_database);
        // Names and types are formatted into the statement, since identifiers cannot be bound as
        // placeholders.
        if (!alter.exec(QStringLiteral("ALTER TABLE %1 ADD COLUMN %2 %3").arg(table, column.first, column.second))) {
            // Two programs opening an old database together both see the
            // column missing; the slower one's ALTER fails although the
            // schema is fine. (PostgreSQL's writers take a lock first.)
            if (columns(table).value_or(QStringList()).contains(column.first))
                continue;
            setError(error, tr("Failed to add column %1: %2").arg(column.first, errorText(alter.lastError())));
            return false;
        }
    }
    return true;
}

bool StoreEngine::readAllThroughDriver(QList<ClientProfile> *clients, QString *error)
{
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    // The case-insensitive order keeps each client's rows together, which is what lets the cached
    // profile pointer be reused across rows.
    if (!query.exec(QStringLiteral("SELECT client_name, service_name, %1 FROM credentials "
                                   "ORDER BY LOWER(client_name), LOWER(service_name)")
                        .arg(CredentialFields::columnList()))) {
        setError(error, tr("Failed to read credential data: %1").arg(errorText(query.lastError())));
        return false;
    }

    QMap<QString, ClientProfile> byName;
    // A client's rows mostly arrive one after another: look its profile up
    // once, not once per row (the map is not shared, so the pointer holds).
    ClientProfile *profile = nullptr;
    while (query.next()) {
        const QString clientName = query.value(0).toString();
        if (clientName.isEmpty())
            continue;
        if (!profile || profile->name != clientName) {
            // operator[] makes an empty profile the first time a name is seen.
            profile = &byName[clientName];
            profile->name = clientName;
        }
        const QString serviceName = query.value(1).toString();
        // The profile already exists before this check, so a client whose rows all lack a service
        // name is still listed, with no services.
        if (serviceName.isEmpty())
            continue;
        profile->services.insert(serviceName, credentialFromQuery(query, 2));
    }
    *clients = byName.values();
    return true;
}

bool StoreEngine::Changes::take(const QString &kind, const QString &client)
{
    // An unknown kind returns false and leaves every list as it was.
    if (kind == QLatin1String("client"))
        clients.append(client);
    else if (kind == QLatin1String("renewal"))
        renewals.append(client);
    else if (kind == QLatin1String("key"))
        apiKey = true;
    else
        return false;
    return true;
}

bool StoreEngine::readClient(const QString &clientName, ClientProfile *client, bool *exists, QString *error)
{
    QSqlQuery read(m_database);
    read.setForwardOnly(true);
    read.prepare(QStringLiteral("SELECT service_name, %1 FROM credentials WHERE client_name = ?")
                     .arg(CredentialFields::columnList()));
    read.addBindValue(clientName);
    if (!read.exec()) {
        setError(error, tr("Failed to read credential data: %1").arg(errorText(read.lastError())));
        return false;
    }
    // The profile is reset only after the query succeeded, so a failed read leaves *client
    // untouched.
    client->name = clientName;
    client->services.clear();
    *exists = false;
    while (read.next()) {
        *exists = true;
        const QString serviceName = read.value(0).toString();
        if (!serviceName.isEmpty())
            client->services.insert(serviceName, credentialFromQuery(read, 1));
    }
    return true;
}

bool StoreEngine::readClientNow(const QString &clientName, ClientProfile *client, bool *exists)
{
    // The message is discarded; only the returned bool reports a failure.
    QString ignored;
    return readClient(clientName, client, exists, &ignored);
}

bool StoreEngine::writeClient(const QString &clientName, const QMap<QString, ServiceCredential> &services,
                              QString *error)
{
    QSqlQuery remove(m_database);
    // Deleting and inserting are separate statements; they are all-or-nothing only within a
    // transaction the caller has begun.
    remove.prepare(QStringLiteral("DELETE FROM credentials WHERE client_name = ?"));
    remove.addBindValue(clientName);
    if (!remove.exec()) {
        setError(error, tr("Failed to clear existing credentials: %1").arg(errorText(remove.lastError())));
        return false;
    }

    // One prepared statement re-bound per set: the write lock is held for as
    // short a time as possible, which is what keeps concurrent writers within
    // the driver's busy timeout.
    QSqlQuery insert(m_database);
    // There are two placeholders for client and service plus one per field; with Count = 10 that
    // makes 12 "?" joined by ", ".
    const QString places = QStringList(CredentialFields::Count + 2, QStringLiteral("?")).join(QStringLiteral(", "));
    // An empty map skips prepare and insert, so the client's rows are simply removed. A failed
    // prepare is reported under the first service's name.
    if (!services.isEmpty()
        && !insert.prepare(QStringLiteral("INSERT INTO credentials (client_name, service_name, %1) VALUES (%2)")
                               .arg(CredentialFields::columnList(), places))) {
        setError(error,
                 tr("Failed to store %1 credentials: %2").arg(services.firstKey(), errorText(insert.lastError())));
        return false;
    }
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        // Values are bound by position, in the same order as the statement's column list.
        int position = 0;
        insert.bindValue(position++, clientName);
        insert.bindValue(position++, it.key());
        for (const CredentialFields::Field &field : CredentialFields::all())
            insert.bindValue(position++, it.value().*field.member);
        if (!insert.exec()) {
            setError(error, tr("Failed to store %1 credentials: %2").arg(it.key(), errorText(insert.lastError())));
            return false;
        }
    }
    return true;
}

QList<SetSummary> StoreEngine::readSetSummaries(QString *error) const
{
    QList<SetSummary> sets;
    // The tokens' presence is worked out by the database, so they never
    // leave it; the order is the one clients() gives (exact names, then keys).
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT client_name, service_name, client_id, expires_at, "
                                   "CASE WHEN COALESCE(access_token, '') = '' THEN 0 ELSE 1 END, "
                                   "CASE WHEN COALESCE(refresh_token, '') = '' THEN 0 ELSE 1 END FROM credentials"))) {
        setError(error, tr("Failed to read credential data: %1").arg(query.lastError().text()));
        return sets;
    }
    while (query.next()) {
        SetSummary set;
        set.client = query.value(0).toString();
        set.service = query.value(1).toString();
        // Rows missing either name are left out.
        if (set.client.isEmpty() || set.service.isEmpty())
            continue;
        set.clientId = query.value(2).toString();
        set.expiresAt = query.value(3).toString();
        set.hasAccessToken = query.value(4).toInt() != 0;
        set.hasRefreshToken = query.value(5).toInt() != 0;
        sets.append(std::move(set));
    }
    std::sort(sets.begin(), sets.end(), [](const SetSummary &a, const SetSummary &b) {
        // QString's operator< compares exactly, so "Zed" sorts before "alpha".
        return a.client != b.client ? a.client < b.client : a.service < b.service;
    });
    return sets;
}

} // namespace skills
