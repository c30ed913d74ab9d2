/*
 * Reads the credential store straight through SQLite's C API, on the connection the Qt driver
 * already opened. attach() takes the raw handle from the driver, and the other methods prepare
 * their statements on it when first used. dataVersion() and revision() tell whether the file
 * changed; revision() reads a one-row counter that is bumped by triggers ensureRevisionCounter()
 * creates. beginRead() and endRead() bracket reads so that the versions and rows taken between
 * them come from one snapshot. readAll() and readClient() turn rows into profiles and read NULL as
 * empty text.
 */
#include "skills/sqlitestorefile.h"

#include <QMap>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QVariant>

#include <sqlite3.h>

#include <iterator>

namespace skills {

namespace {

// Indexes into kStatements and m_statements; StatementCount must stay equal to the four slots of
// m_statements.
enum Statement { DataVersion, Revision, SelectAll, SelectClient, StatementCount };

// The store's own statements, column for column: the load must give what the
// driver's read of the same statements gives.
const char *const kStatements[StatementCount] = {
    "PRAGMA data_version",
    "SELECT revision FROM store_revision WHERE id = 1",
    ("SELECT client_name, service_name, client_id, client_secret, refresh_token, access_token, expires_at, "
     "tenant_id, scope, token_type, id_token, region, environment, endpoint, realm_id FROM credentials "
     "ORDER BY LOWER(client_name), LOWER(service_name)"),
    ("SELECT service_name, client_id, client_secret, refresh_token, access_token, expires_at, tenant_id, scope, "
     "token_type, id_token, region, environment, endpoint, realm_id FROM credentials WHERE client_name = ?"),
};

using CredentialField = QString ServiceCredential::*;
// Credential members in the order their columns follow service_name in both SELECTs.
// credentialAt() reads consecutive columns, so a new column must go at the same place here and in
// both statements.
constexpr CredentialField kFields[] = {
    &ServiceCredential::clientId,  &ServiceCredential::clientSecret, &ServiceCredential::refreshToken,
    &ServiceCredential::accessToken, &ServiceCredential::expiresAt,  &ServiceCredential::tenantId,
    &ServiceCredential::scope,     &ServiceCredential::tokenType,    &ServiceCredential::idToken,
    &ServiceCredential::region,    &ServiceCredential::environment,  &ServiceCredential::endpoint,
    &ServiceCredential::realmId};
static_assert(std::size(kFields) == 13, "one field per credential column");

// The revision moves inside the writer's own transaction, so a reader that
// sees new rows also sees the new revision. Row triggers: a statement that
// changes nothing moves nothing.
const char kRevisionObjects[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'store_revision') OR (type = 'trigger' "
    "AND name IN ('credentials_revision_insert', 'credentials_revision_update', 'credentials_revision_delete', "
    "'api_keys_revision_insert', 'api_keys_revision_update', 'api_keys_revision_delete'))";
// The store_revision table plus the six triggers. Anything short of all seven runs the whole
// schema again, where IF NOT EXISTS and INSERT OR IGNORE leave existing objects and the existing
// count alone.
const int kRevisionObjectCount = 7;
// BEGIN IMMEDIATE takes the write lock before any object is created. If a statement fails, the
// transaction stays open for ensureRevisionCounter() to roll back.
const char kRevisionSchema[] =
    "BEGIN IMMEDIATE;"
    "CREATE TABLE IF NOT EXISTS store_revision ( id INTEGER PRIMARY KEY CHECK (id = 1), "
    "revision INTEGER NOT NULL);"
    "INSERT OR IGNORE INTO store_revision (id, revision) VALUES (1, 0);"
    "CREATE TRIGGER IF NOT EXISTS credentials_revision_insert AFTER INSERT ON credentials "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS credentials_revision_update AFTER UPDATE ON credentials "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS credentials_revision_delete AFTER DELETE ON credentials "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS api_keys_revision_insert AFTER INSERT ON api_keys "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS api_keys_revision_update AFTER UPDATE ON api_keys "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "CREATE TRIGGER IF NOT EXISTS api_keys_revision_delete AFTER DELETE ON api_keys "
    "BEGIN UPDATE store_revision SET revision = revision + 1 WHERE id = 1; END;"
    "COMMIT;";

// NULL reads as the empty string, as through the driver.
QString text(sqlite3_stmt *statement, int column)
{
    // The text is fetched before its length, so sqlite3_column_bytes() counts the UTF-8 bytes just
    // returned; a null pointer is taken as NULL.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (!bytes)
        return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(statement, column));
}

// Reads the thirteen kFields from column first onward. first is 2 for SelectAll, after client_name
// and service_name, and 1 for SelectClient, after service_name.
ServiceCredential credentialAt(sqlite3_stmt *statement, int first)
{
    ServiceCredential c;
    int column = first;
    for (CredentialField field : kFields)
        c.*field = text(statement, column++);
    return c;
}

// A cached statement keeps its read lock until reset: every use ends here.
struct Finish
{
    sqlite3_stmt *statement;
    // Runs on every return path of the method that declared it, so the next use of the cached
    // statement starts from its first row with no old bindings.
    ~Finish()
    {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

} // namespace

// The SQLite driver exposes its connection as a QVariant of type name "sqlite3*". Another driver,
// a closed database or a null handle gives null.
std::unique_ptr<SqliteStoreFile> SqliteStoreFile::attach(const QSqlDatabase &database)
{
    if (!database.isOpen() || !database.driver())
        return nullptr;
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData());
    if (!connection)
        return nullptr;
    return std::unique_ptr<SqliteStoreFile>(new SqliteStoreFile(connection));
}

SqliteStoreFile::SqliteStoreFile(sqlite3 *connection)
    : m_connection(connection)
{
}

SqliteStoreFile::~SqliteStoreFile()
{
    for (sqlite3_stmt *statement : m_statements)
        sqlite3_finalize(statement);
}

// Prepares the statement on first use and keeps it. On failure the slot stays null and the next
// call tries again, so revision() starts working once ensureRevisionCounter() has made its table.
sqlite3_stmt *SqliteStoreFile::statement(int which)
{
    if (!m_statements[which])
        sqlite3_prepare_v3(m_connection, kStatements[which], -1, SQLITE_PREPARE_PERSISTENT, &m_statements[which],
                           nullptr);
    return m_statements[which];
}

bool SqliteStoreFile::ensureRevisionCounter()
{
    sqlite3_stmt *count = nullptr;
    bool present = false;
    if (sqlite3_prepare_v2(m_connection, kRevisionObjects, -1, &count, nullptr) == SQLITE_OK
        && sqlite3_step(count) == SQLITE_ROW)
        present = sqlite3_column_int(count, 0) == kRevisionObjectCount;
    sqlite3_finalize(count);
    // Checked first so that opening a file that has them writes nothing.
    if (present)
        return true;
    if (sqlite3_exec(m_connection, kRevisionSchema, nullptr, nullptr, nullptr) == SQLITE_OK)
        return true;
    // A failure partway leaves BEGIN IMMEDIATE open; rolling back removes whatever objects were
    // already created.
    if (!sqlite3_get_autocommit(m_connection))
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

// Returns column 0 of the first row. A missing statement or an empty result gives nullopt, and
// Finish resets the statement either way.
std::optional<qint64> SqliteStoreFile::singleInteger(int which)
{
    sqlite3_stmt *query = statement(which);
    if (!query)
        return std::nullopt;
    const Finish finish{query};
    if (sqlite3_step(query) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(query, 0);
}

std::optional<qint64> SqliteStoreFile::dataVersion()
{
    return singleInteger(DataVersion);
}

std::optional<qint64> SqliteStoreFile::revision()
{
    return singleInteger(Revision);
}

// Starts a transaction only when none is open; inside an open one it returns false rather than
// nesting.
bool SqliteStoreFile::beginRead()
{
    return sqlite3_get_autocommit(m_connection)
        && sqlite3_exec(m_connection, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void SqliteStoreFile::endRead()
{
    if (!sqlite3_get_autocommit(m_connection)
        && sqlite3_exec(m_connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
}

// Profiles are keyed by name in a QMap, so the result comes out in QString order. When preparing
// or a step fails, *clients is left as it was.
bool SqliteStoreFile::readAll(QList<ClientProfile> *clients)
{
    sqlite3_stmt *query = statement(SelectAll);
    if (!query)
        return false;
    const Finish finish{query};

    QMap<QString, ClientProfile> byName;
    // A client's rows arrive one after another: its profile is looked up
    // once, not once per row.
    ClientProfile *profile = nullptr;
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(query, 0));
        const int nameBytes = sqlite3_column_bytes(query, 0);
        if (!name || nameBytes == 0)
            continue;
        const QString clientName = QString::fromUtf8(name, nameBytes);
        // The query orders by LOWER(), so names that differ only in case, such as "Acme" and
        // "ACME", may interleave. A change of name therefore looks the profile up in byName again
        // rather than assuming a new one.
        if (!profile || profile->name != clientName) {
            profile = &byName[clientName];
            profile->name = clientName;
        }
        const QString serviceName = text(query, 1);
        // A client whose rows all lack a service name is still listed, with no sets.
        if (serviceName.isEmpty())
            continue;
        profile->services.insert(serviceName, credentialAt(query, 2));
    }
    if (status != SQLITE_DONE)
        return false;
    *clients = byName.values();
    return true;
}

// Clears client first, so after a failed step it holds only the rows read so far. *exists turns
// true on any row, even one without a service name.
bool SqliteStoreFile::readClient(const QString &name, ClientProfile *client, bool *exists)
{
    sqlite3_stmt *query = statement(SelectClient);
    if (!query)
        return false;
    const Finish finish{query};
    const QByteArray utf8 = name.toUtf8();
    if (sqlite3_bind_text(query, 1, utf8.constData(), int(utf8.size()), SQLITE_STATIC) != SQLITE_OK)
        return false;
    client->name = name;
    client->services.clear();
    *exists = false;
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        *exists = true;
        const QString serviceName = text(query, 0);
        if (!serviceName.isEmpty())
            client->services.insert(serviceName, credentialAt(query, 1));
    }
    return status == SQLITE_DONE;
}

} // namespace skills
