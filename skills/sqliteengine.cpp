#include "skills/sqliteengine.h"

#include "skills/credentialfields.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QRandomGenerator>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace skills {

namespace {

// A directory set up for a team (group-writable with the setgid bit, as the
// package's config/ is) shares its database with the group: files and
// directories made there must stay group read/write, or the next program to
// recreate the database (after a restore, say) locks the other operators out.
// Anywhere else the database holds one person's secrets and stays owner-only.
bool isTeamDirectory(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISGID) && (info.st_mode & S_IWGRP);
}

// Whether anyone but the owner may open the file.
bool isSharedFile(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

// Whether the file's header says write-ahead log (read and write format versions 2).
bool isInWalMode(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.at(18) == 2 && header.at(19) == 2;
}

// Modes are set after creation as well: the process's umask would otherwise
// strip the group bits a team directory needs.
void setMode(const QString &path, mode_t mode)
{
    ::chmod(QFile::encodeName(path).constData(), mode);
}

// Creates \a directory and its missing parents, owner-only unless the nearest
// existing ancestor is a team directory. Directories that already exist keep
// their mode. Another program may create the same directory at the same
// moment, which is not a failure.
bool makeDirectoryFor(const QString &directory)
{
    QStringList missing;
    QString path = QDir::cleanPath(QDir(directory).absolutePath());
    while (!QFileInfo::exists(path)) {
        missing.prepend(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    const bool team = isTeamDirectory(path);
    for (const QString &create : std::as_const(missing)) {
        if (!QDir().mkdir(create, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            if (!QFileInfo(create).isDir())
                return false;
            continue;
        }
        if (team)
            setMode(create, S_ISGID | S_IRWXU | S_IRWXG);
    }
    return QFileInfo(directory).isDir();
}

// Waits for another program's lock the way the driver's default busy timeout
// does (give up after 5 s), but polls every one or two milliseconds with a
// little jitter instead of SQLite's back-off, whose sleeps grow to 100 ms:
// with several programs writing, the back-off lets whichever writer just
// committed take the lock again and again while the others sleep, until one
// of them runs out of time although the lock was free most of that time.
constexpr qint64 kBusyTimeoutMs = 5000;

int pollWhileBusy(void *context, int attempt)
{
    auto *clock = static_cast<QElapsedTimer *>(context);
    if (attempt == 0)
        clock->start();
    if (clock->elapsed() >= kBusyTimeoutMs)
        return 0;
    std::this_thread::sleep_for(std::chrono::microseconds(500 + QRandomGenerator::global()->bounded(1500)));
    return 1;
}

// The driver's own connection, or null when it is not SQLite's.
sqlite3 *connectionOf(const QSqlDatabase &database)
{
    if (!database.isOpen() || !database.driver())
        return nullptr;
    const QVariant handle = database.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// The revision moves inside the writer's own transaction, so a reader that
// sees new rows also sees the new revision. Row triggers: a statement that
// changes nothing moves nothing.
const char kRevisionObjects[] =
    "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name = 'store_revision') OR (type = 'trigger' "
    "AND name IN ('credentials_revision_insert', 'credentials_revision_update', 'credentials_revision_delete', "
    "'api_keys_revision_insert', 'api_keys_revision_update', 'api_keys_revision_delete'))";
const int kRevisionObjectCount = 7;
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
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (!bytes)
        return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(statement, column));
}

ServiceCredential credentialAt(sqlite3_stmt *statement, int first)
{
    ServiceCredential c;
    int column = first;
    for (const CredentialFields::Field &field : CredentialFields::all())
        c.*field.member = text(statement, column++);
    return c;
}

// A cached statement keeps its read lock until reset: every use ends here.
struct Finish
{
    sqlite3_stmt *statement;
    ~Finish()
    {
        if (statement) {
            sqlite3_reset(statement);
            sqlite3_clear_bindings(statement);
        }
    }
};

} // namespace

SqliteEngine::SqliteEngine(const QString &connectionName)
    : StoreEngine(connectionName)
    , m_watch(new QTimer(this))
{
    connect(m_watch, &QTimer::timeout, this, [this] {
        if (othersChanged())
            Q_EMIT changed({});
    });
}

SqliteEngine::~SqliteEngine()
{
    close();
}

bool SqliteEngine::connectTo(const StoreAddress &address, QString *error)
{
    const QFileInfo file(address.path);
    const QString directory = file.absolutePath();
    if (!QDir(directory).exists() && !makeDirectoryFor(directory)) {
        setError(error, tr("Unable to create directory for credential database: %1").arg(directory));
        return false;
    }

    // Create a new database file before SQLite ever opens it, owner-only (or
    // group read/write in a team directory), so the secrets it will hold are
    // never readable by others, not even briefly. An existing file keeps its mode.
    if (!file.exists()) {
        QFile create(file.absoluteFilePath());
        if (create.open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner)) {
            create.close();
            if (isTeamDirectory(directory))
                setMode(create.fileName(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
        }
    }

    // A program that may not write the file only reads it: no schema work,
    // and none of the files SQLite makes beside it, which would be this
    // program's and could keep the owner from writing.
    const QByteArray encodedPath = QFile::encodeName(file.absoluteFilePath());
    m_readOnly = ::access(encodedPath.constData(), W_OK) != 0 && ::access(encodedPath.constData(), R_OK) == 0;
    if (m_readOnly && isInWalMode(file.absoluteFilePath())
        && !(QFileInfo::exists(file.absoluteFilePath() + QLatin1String("-wal"))
             && QFileInfo::exists(file.absoluteFilePath() + QLatin1String("-shm")))) {
        // SQLite would create the log to read a file in WAL mode, even on a
        // read-only connection, as soon as the folder lets it.
        setError(error, tr("Unable to open credential database: %1 is still in write-ahead-log mode, which this "
                           "program may not read without writing; open it once with a program that may write it")
                            .arg(file.absoluteFilePath()));
        return false;
    }

    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (m_readOnly) {
        QUrl uri = QUrl::fromLocalFile(file.absoluteFilePath());
        // readonly_shm: a log's index left by a writer is read, never written.
        uri.setQuery(QStringLiteral("mode=ro&readonly_shm=1"));
        m_database.setDatabaseName(uri.toString(QUrl::FullyEncoded));
        m_database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    } else {
        m_database.setDatabaseName(file.absoluteFilePath());
    }
    if (!m_database.open()) {
        setError(error, tr("Unable to open credential database: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    m_connection = connectionOf(m_database);
    if (m_connection)
        sqlite3_busy_handler(m_connection, &pollWhileBusy, &m_busyClock);
    if (!m_readOnly) {
        // Write-ahead logging: a commit syncs the log once, where a rollback
        // journal costs four syncs and a deleted file, which was most of what
        // a run of renewals waited on; readers and the writer no longer block
        // each other either. The last program to close the file folds the log
        // back in, so a closed database is still the one file.
        //
        // But a file others may open keeps the rollback journal. SQLite makes
        // the log and its index whenever a connection opens a file in WAL
        // mode and the folder is writable, read-only connections included,
        // owned by whoever came first: a team member who may only read would
        // leave files the owner cannot write ("attempt to write a readonly
        // database"), and without a writer's files in place could not read
        // at all. The rollback journal exists only while a writer commits, is
        // that writer's, and readers need nothing but read access to the
        // file. Keeping the log files in place instead (SQLITE_FCNTL_PERSIST_WAL)
        // still leaves them to whoever opens a copied or restored file first.
        // The switch needs the file to itself; while others hold it open in
        // WAL mode it stays there, and the next writer to open it tries again.
        const bool shared = isSharedFile(file.absoluteFilePath()) || isTeamDirectory(directory);
        QSqlQuery(m_database).exec(shared ? QStringLiteral("PRAGMA journal_mode = DELETE")
                                          : QStringLiteral("PRAGMA journal_mode = WAL"));
    }
    m_location = file.absoluteFilePath();
    return true;
}

bool SqliteEngine::isLockWait(const QSqlError &error) const
{
    // SQLITE_BUSY after the busy timeout, or SQLITE_LOCKED; extended codes
    // carry the primary one in their low byte.
    const int code = error.nativeErrorCode().toInt() & 0xff;
    return code == SQLITE_BUSY || code == SQLITE_LOCKED;
}

bool SqliteEngine::ensureSchema(QString *error)
{
    if (m_readOnly)
        return checkReadableSchema(error);
    QSqlQuery query(m_database);
    query.exec(QStringLiteral("PRAGMA foreign_keys = ON"));

    if (!query.exec(QStringLiteral(
            "CREATE TABLE IF NOT EXISTS credentials ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
            "client_id TEXT, client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
            "PRIMARY KEY(client_name, service_name))"))) {
        setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
        return false;
    }

    if (!addMissingColumns(error))
        return false;

    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS api_keys ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                                   "api_key TEXT NOT NULL, created_at INTEGER NOT NULL)"))) {
        setError(error, tr("Failed to create api_keys table: %1").arg(errorText(query.lastError())));
        return false;
    }
    // One row per renewal in flight anywhere; expires_at is in milliseconds
    // since the epoch, after which the lease counts as abandoned.
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS renewal_leases ( client_name TEXT NOT NULL, "
                                   "service_name TEXT NOT NULL, holder TEXT NOT NULL, "
                                   "expires_at INTEGER NOT NULL, program TEXT, host TEXT, pid INTEGER, "
                                   "PRIMARY KEY(client_name, service_name))"))) {
        setError(error, tr("Failed to create renewal_leases table: %1").arg(errorText(query.lastError())));
        return false;
    }
    if (!addMissingLeaseColumns(error))
        return false;
    // Without the counter (a read-only file, say) every change anyone makes
    // to the file counts as a change of the clients.
    ensureRevisionCounter();
    return true;
}

bool SqliteEngine::checkReadableSchema(QString *error)
{
    // A reader changes nothing, so the file must already be what the reads
    // expect; a writer brings an old one up to date when it next opens it.
    const std::optional<QStringList> present = columns(QStringLiteral("credentials"));
    if (!present) {
        setError(error, tr("Failed to read credential data: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    for (const CredentialFields::Field &field : CredentialFields::all()) {
        if (!present->contains(QLatin1String(field.key))) {
            setError(error, tr("Failed to read credential data: the database needs an upgrade that only a program "
                               "that may write it can make"));
            return false;
        }
    }
    return true;
}

bool SqliteEngine::ensureRevisionCounter()
{
    if (!m_connection)
        return false;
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
    if (!sqlite3_get_autocommit(m_connection))
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

void SqliteEngine::aboutToClose()
{
    // The prepared statements must be gone before the connection closes.
    for (sqlite3_stmt *&statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    m_connection = nullptr;
    m_seenVersion.reset();
    m_seenRevision.reset();
}

bool SqliteEngine::beginWrite(QString *error)
{
    // IMMEDIATE takes the write lock before the read, so no other writer can
    // slip in between reading the client and writing it back (and a busy
    // database waits out the busy timeout instead of failing at once).
    QSqlQuery begin(m_database);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(begin.lastError())));
        return false;
    }
    return true;
}

bool SqliteEngine::lockClient(const QString &, QString *)
{
    return true; // the write lock already covers the whole file
}

QString SqliteEngine::upsert(const QString &table, const QStringList &columns, const QStringList &) const
{
    const QString places = QStringList(columns.size(), QStringLiteral("?")).join(QStringLiteral(", "));
    return QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
        .arg(table, columns.join(QStringLiteral(", ")), places);
}

std::optional<bool> SqliteEngine::hasTable(const QString &table, QString *sqlError) const
{
    QSqlQuery exists(m_database);
    exists.prepare(QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?"));
    exists.addBindValue(table);
    if (!exists.exec()) {
        setError(sqlError, errorText(exists.lastError()));
        return std::nullopt;
    }
    return exists.next();
}

std::optional<QStringList> SqliteEngine::columns(const QString &table) const
{
    // The query ends (and with it its read transaction) when this returns:
    // SQLite refuses, without waiting, to upgrade an open read to the write
    // that may follow while another program writes.
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT name FROM pragma_table_info(?)"));
    query.addBindValue(table);
    if (!query.exec())
        return std::nullopt;
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    return names;
}

QString SqliteEngine::keyTextType() const
{
    return QStringLiteral("TEXT"); // SQLite's default collation compares bytes
}

QString SqliteEngine::bigIntegerType() const
{
    return QStringLiteral("INTEGER");
}

sqlite3_stmt *SqliteEngine::statement(Statement which)
{
    if (!m_connection)
        return nullptr;
    if (!m_statements[which]) {
        // Column for column the driver's reads in StoreEngine, so that both
        // give the same clients.
        const QString columns = CredentialFields::columnList();
        const QByteArray text = QStringList{
            QStringLiteral("PRAGMA data_version"),
            QStringLiteral("SELECT revision FROM store_revision WHERE id = 1"),
            QStringLiteral("SELECT client_name, service_name, %1 FROM credentials "
                           "ORDER BY LOWER(client_name), LOWER(service_name)")
                .arg(columns),
            QStringLiteral("SELECT service_name, %1 FROM credentials WHERE client_name = ?").arg(columns),
        }.at(which).toUtf8();
        sqlite3_prepare_v3(m_connection, text.constData(), -1, SQLITE_PREPARE_PERSISTENT, &m_statements[which],
                           nullptr);
    }
    return m_statements[which];
}

std::optional<qint64> SqliteEngine::singleInteger(Statement which)
{
    sqlite3_stmt *query = statement(which);
    if (!query)
        return std::nullopt;
    const Finish finish{query};
    if (sqlite3_step(query) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(query, 0);
}

std::optional<qint64> SqliteEngine::dataVersion()
{
    return singleInteger(DataVersion);
}

std::optional<qint64> SqliteEngine::revision()
{
    return singleInteger(Revision);
}

bool SqliteEngine::readAll(QList<ClientProfile> *clients, bool *mirrors, QString *error)
{
    // Straight from SQLite in one read transaction, so that the versions
    // noted belong to exactly the rows read. The driver's read is the way
    // when that fails, and gives its own message when reading fails.
    *mirrors = readAllDirectly(clients);
    if (*mirrors)
        return true;
    m_seenVersion.reset();
    return readAllThroughDriver(clients, error);
}

bool SqliteEngine::readAllDirectly(QList<ClientProfile> *clients)
{
    if (!m_connection || !sqlite3_get_autocommit(m_connection)
        || sqlite3_exec(m_connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    const std::optional<qint64> version = dataVersion();
    const std::optional<qint64> revisionRead = revision();
    QMap<QString, ClientProfile> byName;
    int status = SQLITE_ERROR;
    if (sqlite3_stmt *query = version ? statement(SelectAll) : nullptr) {
        const Finish finish{query};
        // A client's rows arrive one after another: its profile is looked up
        // once, not once per row.
        ClientProfile *profile = nullptr;
        while ((status = sqlite3_step(query)) == SQLITE_ROW) {
            const auto *name = reinterpret_cast<const char *>(sqlite3_column_text(query, 0));
            const int nameBytes = sqlite3_column_bytes(query, 0);
            if (!name || nameBytes == 0)
                continue;
            const QString clientName = QString::fromUtf8(name, nameBytes);
            if (!profile || profile->name != clientName) {
                profile = &byName[clientName];
                profile->name = clientName;
            }
            const QString serviceName = text(query, 1);
            if (!serviceName.isEmpty())
                profile->services.insert(serviceName, credentialAt(query, 2));
        }
    }
    if (!sqlite3_get_autocommit(m_connection)
        && sqlite3_exec(m_connection, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
        sqlite3_exec(m_connection, "ROLLBACK", nullptr, nullptr, nullptr);
    if (status != SQLITE_DONE)
        return false;
    *clients = byName.values();
    m_seenVersion = version;
    m_seenRevision = revisionRead;
    return true;
}

bool SqliteEngine::readClientDirectly(const QString &name, ClientProfile *client, bool *exists)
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

bool SqliteEngine::readBack(const QString &clientName, ClientProfile *client, bool *exists)
{
    // Inside the write transaction, after its first write: nobody else can
    // commit now, so an unchanged data_version means the list still mirrors
    // the file but for this client.
    const std::optional<qint64> version = dataVersion();
    if (!version || version != m_seenVersion)
        return false;
    m_writtenRevision = revision();
    return readClientDirectly(clientName, client, exists);
}

void SqliteEngine::ownWriteCommitted()
{
    m_seenRevision = m_writtenRevision;
}

void SqliteEngine::ownKeyWritten()
{
    // The key is not in the list, so nothing is reloaded; but the revision
    // moved, and unless it is taken in now the next bookkeeping write by
    // another program would look like a change. The revision is read before
    // data_version: when nobody else committed between the last read of the
    // file and the data_version read, the revision read earlier is this
    // store's own.
    const std::optional<qint64> revisionNow = revision();
    const std::optional<qint64> version = dataVersion();
    if (revisionNow && version && version == m_seenVersion)
        m_seenRevision = revisionNow;
}

bool SqliteEngine::othersChanged()
{
    // data_version costs no read of the file's pages; only when it moved is
    // the revision read, and only when that moved too has anything changed.
    // Renewal leases and other bookkeeping move the first but not the second.
    const std::optional<qint64> version = dataVersion();
    if (!version || version == m_seenVersion)
        return false;
    const std::optional<qint64> revisionNow = revision();
    if (revisionNow && revisionNow == m_seenRevision) {
        m_seenVersion = version;
        return false;
    }
    return true;
}

void SqliteEngine::watch(int msec)
{
    m_watch->stop();
    if (msec > 0 && isOpen() && m_connection)
        m_watch->start(msec);
}

} // namespace skills
