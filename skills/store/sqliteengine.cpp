#include "skills/store/sqliteengine.h"

#include "skills/store/credentialfields.h"
#include "skills/store/renewalbook.h"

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
#include <iterator>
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
// changes nothing moves nothing. Each change of a client's rows, of a set's
// renewal record or token receipt, or of the API key moves the revision by
// one and leaves a row in the feed under the new revision, naming the
// client: an open store re-reads only the clients named after the revision
// its list belongs to, and a revision without its row (a gap) says the feed
// cannot be trusted that far back. The triggers on the credentials and the
// API key keep the names earlier versions gave them, so that those, which
// look for them by name, leave them alone. Leases move a counter of their
// own: a commit that moved neither counter was made without the triggers.
const char *const kFeedTriggers[] = {
    "credentials_revision_insert", "credentials_revision_update", "credentials_revision_delete",
    "api_keys_revision_insert",    "api_keys_revision_update",    "api_keys_revision_delete",
    "renewal_log_feed_insert",     "renewal_log_feed_update",     "renewal_log_feed_delete",
    "token_receipts_feed_insert",  "token_receipts_feed_update",  "token_receipts_feed_delete",
    "renewal_leases_feed_insert",  "renewal_leases_feed_update",  "renewal_leases_feed_delete",
};

QByteArray feedObjectsQuery()
{
    QByteArrayList names;
    for (const char *name : kFeedTriggers)
        names.append(QByteArray("'") + name + '\'');
    // A trigger of the right name that does not write the feed is one an
    // earlier version made.
    return "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('store_revision', "
           "'store_changes', 'store_lease_revision')) OR (type = 'trigger' AND name IN ("
        + names.join(", ") + ") AND (sql LIKE '%store_changes%' OR sql LIKE '%store_lease_revision%'))";
}
const int kFeedObjectCount = 3 + int(std::size(kFeedTriggers));

QByteArray feedRow(const char *name, const char *kind, const char *onlyIf = "1")
{
    return QByteArray("UPDATE store_revision SET revision = revision + 1 WHERE id = 1 AND ") + onlyIf
        + "; INSERT OR REPLACE INTO store_changes (revision, client_name, kind, changed_at) SELECT revision, " + name
        + ", '" + kind + "', CAST(strftime('%s', 'now') AS INTEGER) FROM store_revision WHERE id = 1 AND " + onlyIf
        + ";";
}

QByteArray feedSchema()
{
    QByteArray sql = "BEGIN IMMEDIATE;"
                     "CREATE TABLE IF NOT EXISTS store_revision ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "revision INTEGER NOT NULL);"
                     "INSERT OR IGNORE INTO store_revision (id, revision) VALUES (1, 0);"
                     "CREATE TABLE IF NOT EXISTS store_changes ( revision INTEGER PRIMARY KEY, client_name TEXT, "
                     "kind TEXT NOT NULL, changed_at INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS store_lease_revision ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "revision INTEGER NOT NULL);"
                     "INSERT OR IGNORE INTO store_lease_revision (id, revision) VALUES (1, 0);";
    for (const char *name : kFeedTriggers)
        sql += QByteArray("DROP TRIGGER IF EXISTS ") + name + ';';
    const struct
    {
        const char *prefix;
        const char *table;
        const char *kind;
    } tables[] = {{"credentials_revision", "credentials", "client"},
                  {"api_keys_revision", "api_keys", "key"},
                  {"renewal_log_feed", "renewal_log", "renewal"},
                  {"token_receipts_feed", "token_receipts", "renewal"}};
    for (const auto &t : tables) {
        const bool named = qstrcmp(t.kind, "key") != 0;
        const QByteArray head = QByteArray("CREATE TRIGGER ") + t.prefix;
        sql += head + "_insert AFTER INSERT ON " + t.table + " BEGIN "
            + feedRow(named ? "NEW.client_name" : "NULL", t.kind) + " END;";
        sql += head + "_update AFTER UPDATE ON " + t.table + " BEGIN "
            + feedRow(named ? "NEW.client_name" : "NULL", t.kind)
            + (named ? feedRow("OLD.client_name", t.kind, "OLD.client_name IS NOT NEW.client_name") : QByteArray())
            + " END;";
        sql += head + "_delete AFTER DELETE ON " + t.table + " BEGIN "
            + feedRow(named ? "OLD.client_name" : "NULL", t.kind) + " END;";
    }
    for (const char *event : {"insert", "update", "delete"}) {
        sql += QByteArray("CREATE TRIGGER renewal_leases_feed_") + event + " AFTER " + QByteArray(event).toUpper()
            + " ON renewal_leases BEGIN UPDATE store_lease_revision SET revision = revision + 1 WHERE id = 1; END;";
    }
    return sql + "COMMIT;";
}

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
            Q_EMIT changed();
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
    // The renewal records are part of what the feed reports, so their tables
    // must be there for its triggers.
    if (!RenewalBook(*this).ensureTables(error))
        return false;
    // Without the feed (a file that cannot take it) every change anyone
    // makes to the file counts as a change of everything.
    ensureFeed();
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

bool SqliteEngine::hasFeed()
{
    if (!m_connection)
        return false;
    sqlite3_stmt *count = nullptr;
    bool present = false;
    if (sqlite3_prepare_v2(m_connection, feedObjectsQuery().constData(), -1, &count, nullptr) == SQLITE_OK
        && sqlite3_step(count) == SQLITE_ROW)
        present = sqlite3_column_int(count, 0) == kFeedObjectCount;
    sqlite3_finalize(count);
    return present;
}

bool SqliteEngine::ensureFeed()
{
    // Checked first so that opening a file that has it writes nothing.
    m_feed = hasFeed();
    if (m_feed || m_readOnly || !m_connection)
        return m_feed;
    if (sqlite3_exec(m_connection, feedSchema().constData(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_feed = true;
        return true;
    }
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
    m_feed = false;
    m_seenVersion.reset();
    m_seenRevision.reset();
    m_seenLeases.reset();
    m_ownRevisions.clear();
    m_writeStart.reset();
    m_writeEnd.reset();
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
    writeStarted();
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
            QStringLiteral("SELECT revision FROM store_lease_revision WHERE id = 1"),
            QStringLiteral("SELECT revision, client_name, kind FROM store_changes WHERE revision > ? "
                           "ORDER BY revision"),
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
    // A feed someone removed is put back before the read, so that the list
    // read belongs to a point of it.
    if (!m_feed || !hasFeed())
        ensureFeed();
    m_ownRevisions.clear();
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
    const std::optional<qint64> leases = singleInteger(LeaseRevision);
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
    m_seenLeases = leases;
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
    // Without the feed this write's changes could not be told from others'
    // made before it.
    return m_feed && m_seenRevision && m_writeStart && readClientDirectly(clientName, client, exists);
}

bool SqliteEngine::readClientNow(const QString &clientName, ClientProfile *client, bool *exists)
{
    return readClientDirectly(clientName, client, exists);
}

void SqliteEngine::writeStarted()
{
    // Nobody else can commit until this transaction ends (it holds the write
    // lock, or a read snapshot its writes must be based on), so the revisions
    // after this one that it leaves behind are its own.
    m_writeStart = m_feed ? revision() : std::nullopt;
    m_writeEnd.reset();
}

void SqliteEngine::aboutToCommit()
{
    if (!m_writeStart)
        return;
    m_writeEnd = revision();
    if (!m_writeEnd || *m_writeEnd == *m_writeStart)
        return;
    // Now and then, when the revision passes a multiple of 512, the writer
    // drops what every store has long read: cheap, and in a transaction that
    // holds the write lock anyway.
    if (*m_writeStart / 512 != *m_writeEnd / 512) {
        sqlite3_stmt *prune = nullptr;
        if (sqlite3_prepare_v2(m_connection,
                               "DELETE FROM store_changes WHERE revision <= ? AND changed_at < "
                               "CAST(strftime('%s', 'now') AS INTEGER) - ?",
                               -1, &prune, nullptr)
            == SQLITE_OK) {
            sqlite3_bind_int64(prune, 1, *m_writeEnd - kFeedKeptRevisions);
            sqlite3_bind_int64(prune, 2, kFeedKeptSeconds);
            sqlite3_step(prune);
        }
        sqlite3_finalize(prune);
    }
}

void SqliteEngine::writeCommitted()
{
    const std::optional<qint64> start = std::exchange(m_writeStart, std::nullopt);
    const std::optional<qint64> end = std::exchange(m_writeEnd, std::nullopt);
    if (start && end && *end > *start && m_seenRevision) {
        if (*start == *m_seenRevision)
            m_seenRevision = end; // nobody else wrote since the list's point
        else
            m_ownRevisions.append({*start, *end});
    }
    // When nobody else committed since the last look, whatever moved the
    // lease counter since was this connection.
    const std::optional<qint64> version = dataVersion();
    if (version && version == m_seenVersion)
        m_seenLeases = singleInteger(LeaseRevision);
}

void SqliteEngine::writeAbandoned()
{
    m_writeStart.reset();
    m_writeEnd.reset();
}

bool SqliteEngine::othersChanged()
{
    // data_version costs no read of the file's pages and moves only when
    // another connection committed something.
    const std::optional<qint64> version = dataVersion();
    return !version || version != m_seenVersion;
}

StoreEngine::FeedAnswer SqliteEngine::readChanges(Changes *changes)
{
    const std::optional<qint64> version = dataVersion();
    if (!version)
        return FeedAnswer::Unknown;
    const std::optional<qint64> head = revision();
    if (!m_feed || !m_seenRevision || !head) {
        // Without the feed: something changed when the revision moved, or,
        // without a revision either, whenever anything was committed.
        if (head ? head == m_seenRevision : version == m_seenVersion) {
            m_seenVersion = version;
            return FeedAnswer::Nothing;
        }
        return FeedAnswer::Unknown;
    }
    const std::optional<qint64> leases = singleInteger(LeaseRevision);
    // This connection's own writes right after the list's point need no read.
    std::sort(m_ownRevisions.begin(), m_ownRevisions.end());
    while (!m_ownRevisions.isEmpty() && m_ownRevisions.first().first <= *m_seenRevision) {
        m_seenRevision = std::max(*m_seenRevision, m_ownRevisions.first().second);
        m_ownRevisions.removeFirst();
    }
    if (*head == *m_seenRevision) {
        // The file changed, the feed did not: a lease, or a write that went
        // past the triggers.
        if (version == m_seenVersion || (leases && leases != m_seenLeases)) {
            m_seenVersion = version;
            m_seenLeases = leases;
            return FeedAnswer::Nothing;
        }
        return FeedAnswer::Unknown;
    }
    if (*head < *m_seenRevision)
        return FeedAnswer::Unknown; // the counter was reset: another file

    sqlite3_stmt *query = statement(FeedAfter);
    if (!query)
        return FeedAnswer::Unknown;
    const Finish finish{query};
    sqlite3_bind_int64(query, 1, *m_seenRevision);
    qint64 expected = *m_seenRevision + 1;
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        const qint64 at = sqlite3_column_int64(query, 0);
        // A revision without its row: pruned, or moved by something that
        // wrote no row.
        if (at != expected)
            return FeedAnswer::Unknown;
        ++expected;
        const bool own = std::any_of(m_ownRevisions.cbegin(), m_ownRevisions.cend(),
                                     [at](const QPair<qint64, qint64> &range) {
                                         return at > range.first && at <= range.second;
                                     });
        if (own)
            continue;
        if (!changes->take(text(query, 2), text(query, 1)))
            return FeedAnswer::Unknown;
    }
    if (status != SQLITE_DONE || expected <= *head)
        return FeedAnswer::Unknown;
    m_seenRevision = expected - 1;
    m_ownRevisions.removeIf([this](const QPair<qint64, qint64> &range) { return range.second <= *m_seenRevision; });
    m_seenVersion = version;
    m_seenLeases = leases;
    changes->clients.removeDuplicates();
    changes->renewals.removeDuplicates();
    return changes->clients.isEmpty() && changes->renewals.isEmpty() && !changes->apiKey ? FeedAnswer::Nothing
                                                                                           : FeedAnswer::Some;
}

void SqliteEngine::watch(int msec)
{
    m_watch->stop();
    if (msec > 0 && isOpen() && m_connection)
        m_watch->start(msec);
}

} // namespace skills
