/*
 * Runs the credential store's own SQL straight through the SQLite C API into FloorRow structs of
 * raw bytes, as a cost floor for the benchmarks. open must succeed first, because readAll, the
 * writers and dataVersion pass m_db to SQLite without checking it. replaceClient and mergeClient
 * each wrap a transaction around writeRows, which deletes one client's rows and inserts the given
 * ones. dataVersion keeps one prepared statement alive between calls, and close finalizes it
 * before the connection.
 */
#include "bench/sqlitefloor.h"

#include <QFile>

#include <sqlite3.h>

#include <map>

namespace bench {

namespace {

// The column order fixes readAll's indexes: 0 and 1 are the two names, and 2 to 14 fill fields[0]
// to fields[12]. Sorting on LOWER makes the order case-insensitive.
const char kSelectAll[] =
    "SELECT client_name, service_name, client_id, client_secret, refresh_token, access_token, expires_at, "
    "tenant_id, scope, token_type, id_token, region, environment, endpoint, realm_id FROM credentials "
    "ORDER BY LOWER(client_name), LOWER(service_name)";

// client_name is left out, so in mergeClient the fields start at column 1 rather than 2.
const char kSelectClient[] =
    "SELECT service_name, client_id, client_secret, refresh_token, access_token, expires_at, tenant_id, scope, "
    "token_type, id_token, region, environment, endpoint, realm_id FROM credentials WHERE client_name = ?";

const char kDelete[] = "DELETE FROM credentials WHERE client_name = ?";

// The 15 placeholders are bound by writeRows as 1 for the client, 2 for the service, and 3 to 15
// for fields[0] to fields[12].
const char kInsert[] =
    "INSERT INTO credentials (client_name, service_name, client_id, client_secret, refresh_token, access_token, "
    "expires_at, tenant_id, scope, token_type, id_token, region, environment, endpoint, realm_id) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The text is fetched before its byte count, and the copy uses that count, so embedded NUL bytes
// survive. A NULL column comes back as an empty string.
std::string columnText(sqlite3_stmt *statement, int column)
{
    const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    return text ? std::string(text, size_t(sqlite3_column_bytes(statement, column))) : std::string();
}

// Finalizes on every way out.
struct Statement
{
    sqlite3_stmt *handle = nullptr;
    ~Statement() { sqlite3_finalize(handle); }
};

} // namespace

SqliteFloor::~SqliteFloor()
{
    close();
}

bool SqliteFloor::open(const QString &path)
{
    // Reopening releases any earlier connection first. The flags include no create flag, so a
    // missing file fails instead of becoming an empty database.
    close();
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &m_db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
        return false;
    // A locked database is retried for up to 5 s before SQLITE_BUSY, so a concurrent writer shows
    // up as time rather than as failure.
    sqlite3_busy_timeout(m_db, 5000);
    return true;
}

void SqliteFloor::close()
{
    // The cached statement is finalized before the connection closes, since SQLite will not close
    // a connection that still has open statements.
    sqlite3_finalize(m_dataVersion);
    m_dataVersion = nullptr;
    if (m_db)
        sqlite3_close(m_db);
    m_db = nullptr;
}

QString SqliteFloor::lastError() const
{
    return m_db ? QString::fromUtf8(sqlite3_errmsg(m_db)) : QStringLiteral("not open");
}

// Only success or failure is returned; lastError reads the message from the connection.
bool SqliteFloor::exec(const char *sql)
{
    return sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool SqliteFloor::readAll(std::vector<FloorRow> &rows)
{
    rows.clear();
    Statement select;
    if (sqlite3_prepare_v2(m_db, kSelectAll, -1, &select.handle, nullptr) != SQLITE_OK)
        return false;
    // The loop stops on the first status that is not a row. Only SQLITE_DONE counts as success, so
    // an error part way through returns false with rows partly filled.
    int status;
    while ((status = sqlite3_step(select.handle)) == SQLITE_ROW) {
        FloorRow row;
        row.clientName = columnText(select.handle, 0);
        row.serviceName = columnText(select.handle, 1);
        for (int i = 0; i < 13; ++i)
            row.fields[i] = columnText(select.handle, i + 2);
        rows.push_back(std::move(row));
    }
    return status == SQLITE_DONE;
}

bool SqliteFloor::writeRows(const std::string &clientName, const std::vector<const FloorRow *> &rows)
{
    // Opens no transaction of its own; callers begin one and roll back when this returns false.
    Statement remove;
    if (sqlite3_prepare_v2(m_db, kDelete, -1, &remove.handle, nullptr) != SQLITE_OK)
        return false;
    // SQLITE_STATIC means SQLite does not copy the bytes. The caller's strings stay alive for the
    // whole call, which covers every step.
    sqlite3_bind_text(remove.handle, 1, clientName.data(), int(clientName.size()), SQLITE_STATIC);
    if (sqlite3_step(remove.handle) != SQLITE_DONE)
        return false;

    Statement insert;
    if (sqlite3_prepare_v2(m_db, kInsert, -1, &insert.handle, nullptr) != SQLITE_OK)
        return false;
    for (const FloorRow *row : rows) {
        sqlite3_bind_text(insert.handle, 1, clientName.data(), int(clientName.size()), SQLITE_STATIC);
        sqlite3_bind_text(insert.handle, 2, row->serviceName.data(), int(row->serviceName.size()), SQLITE_STATIC);
        for (int i = 0; i < 13; ++i)
            sqlite3_bind_text(insert.handle, i + 3, row->fields[i].data(), int(row->fields[i].size()), SQLITE_STATIC);
        // The reset readies the statement for the next row, and the next loop pass overwrites
        // every binding.
        if (sqlite3_step(insert.handle) != SQLITE_DONE || sqlite3_reset(insert.handle) != SQLITE_OK)
            return false;
    }
    return true;
}

bool SqliteFloor::replaceClient(const std::vector<FloorRow> &clientRows)
{
    // Empty input fails before any transaction starts. Every row is written under the first row's
    // client name.
    if (clientRows.empty() || !exec("BEGIN"))
        return false;
    std::vector<const FloorRow *> write;
    for (const FloorRow &row : clientRows)
        write.push_back(&row);
    // Any failure, including a failed COMMIT, rolls back so the connection is not left inside an
    // open transaction.
    if (!writeRows(clientRows.front().clientName, write) || !exec("COMMIT")) {
        exec("ROLLBACK");
        return false;
    }
    return true;
}

bool SqliteFloor::mergeClient(const std::vector<FloorRow> &incoming)
{
    // IMMEDIATE takes the write lock before the read, so no other writer can change this client's
    // rows between the read and the write-back.
    if (incoming.empty() || !exec("BEGIN IMMEDIATE"))
        return false;
    const std::string &clientName = incoming.front().clientName;
    // Keyed by service name: stored rows go in first, then incoming rows replace those with the
    // same service. With stored {a, b} and incoming {b, c}, a is kept, b is replaced and c is
    // added; the rows are written in service-name order.
    std::map<std::string, FloorRow> merged;
    {
        // Scoped so the read statement is finalized before writeRows runs.
        Statement read;
        if (sqlite3_prepare_v2(m_db, kSelectClient, -1, &read.handle, nullptr) != SQLITE_OK) {
            exec("ROLLBACK");
            return false;
        }
        sqlite3_bind_text(read.handle, 1, clientName.data(), int(clientName.size()), SQLITE_STATIC);
        while (sqlite3_step(read.handle) == SQLITE_ROW) {
            FloorRow row;
            row.clientName = clientName;
            row.serviceName = columnText(read.handle, 0);
            for (int i = 0; i < 13; ++i)
                row.fields[i] = columnText(read.handle, i + 1);
            merged[row.serviceName] = std::move(row);
        }
    }
    for (const FloorRow &row : incoming)
        merged[row.serviceName] = row;
    std::vector<const FloorRow *> write;
    for (const auto &entry : merged)
        write.push_back(&entry.second);
    if (!writeRows(clientName, write) || !exec("COMMIT")) {
        exec("ROLLBACK");
        return false;
    }
    return true;
}

qint64 SqliteFloor::dataVersion()
{
    // Prepared once on first use and reused afterwards; -1 means it could not be prepared.
    if (!m_dataVersion && sqlite3_prepare_v2(m_db, "PRAGMA data_version", -1, &m_dataVersion, nullptr) != SQLITE_OK)
        return -1;
    const qint64 version = sqlite3_step(m_dataVersion) == SQLITE_ROW ? sqlite3_column_int64(m_dataVersion, 0) : -1;
    sqlite3_reset(m_dataVersion);
    return version;
}

} // namespace bench
