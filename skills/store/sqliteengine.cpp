#include "skills/store/sqliteengine.h"

#include "skills/common/errorout.h"
#include "skills/store/credentialfields.h"
#include "skills/store/renewalbook.h"
#include "skills/store/sqlitefile.h"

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

ServiceCredential credentialAt(sqlite3_stmt *statement, int first)
{
    ServiceCredential c;
    int column = first;
    for (const CredentialFields::Field &field : CredentialFields::all())
        c.*field.member = SqliteStatements::text(statement, column++);
    return c;
}

// Column for column the driver's reads in StoreEngine, so that both give the
// same clients.
QByteArrayList clientStatements()
{
    const QString columns = CredentialFields::columnList();
    return {QStringLiteral("SELECT client_name, service_name, %1 FROM credentials "
                           "ORDER BY LOWER(client_name), LOWER(service_name)")
                .arg(columns)
                .toUtf8(),
            QStringLiteral("SELECT service_name, %1 FROM credentials WHERE client_name = ?").arg(columns).toUtf8()};
}

} // namespace

SqliteEngine::SqliteEngine(const QString &connectionName)
    : StoreEngine(connectionName)
    , m_statements(clientStatements())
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
    if (!QDir(directory).exists() && !SqliteFile::makeDirectoryFor(directory)) {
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
            if (SqliteFile::isTeamDirectory(directory))
                SqliteFile::setMode(create.fileName(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
        }
    }

    // A program that may not write the file only reads it: no schema work,
    // and none of the files SQLite makes beside it, which would be this
    // program's and could keep the owner from writing.
    const QByteArray encodedPath = QFile::encodeName(file.absoluteFilePath());
    m_readOnly = ::access(encodedPath.constData(), W_OK) != 0 && ::access(encodedPath.constData(), R_OK) == 0;
    if (!checkReadable(file.absoluteFilePath(), error) || !openConnection(file.absoluteFilePath(), error))
        return false;
    m_location = file.absoluteFilePath();
    return true;
}

bool SqliteEngine::checkReadable(const QString &file, QString *error)
{
    if (m_readOnly && SqliteFile::isInWalMode(file)
        && !(QFileInfo::exists(file + QLatin1String("-wal")) && QFileInfo::exists(file + QLatin1String("-shm")))) {
        // SQLite would create the log to read a file in WAL mode, even on a
        // read-only connection, as soon as the folder lets it.
        setError(error,
                 tr("Unable to open credential database: %1 is still in write-ahead-log mode, which this "
                    "program may not read without writing; open it once with a program that may write it")
                     .arg(file));
        return false;
    }
    return true;
}

bool SqliteEngine::openConnection(const QString &file, QString *error)
{
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    if (m_readOnly) {
        QUrl uri = QUrl::fromLocalFile(file);
        // readonly_shm: a log's index left by a writer is read, never written.
        uri.setQuery(QStringLiteral("mode=ro&readonly_shm=1"));
        m_database.setDatabaseName(uri.toString(QUrl::FullyEncoded));
        m_database.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_OPEN_URI"));
    } else {
        m_database.setDatabaseName(file);
    }
    if (!m_database.open()) {
        setError(error, tr("Unable to open credential database: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    m_connection = connectionOf(m_database);
    m_statements.attach(m_connection);
    m_feed.attach(m_connection);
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
        const bool shared =
            SqliteFile::isSharedFile(file) || SqliteFile::isTeamDirectory(QFileInfo(file).absolutePath());
        QSqlQuery(m_database)
            .exec(shared ? QStringLiteral("PRAGMA journal_mode = DELETE")
                         : QStringLiteral("PRAGMA journal_mode = WAL"));
    }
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
    m_feed.ensure(m_readOnly);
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
            setError(error,
                     tr("Failed to read credential data: the database needs an upgrade that only a program "
                        "that may write it can make"));
            return false;
        }
    }
    return true;
}

void SqliteEngine::aboutToClose()
{
    // The prepared statements must be gone before the connection closes.
    m_statements.detach();
    m_feed.detach();
    m_connection = nullptr;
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

bool SqliteEngine::readAll(QList<ClientProfile> *clients, bool *mirrors, QString *error)
{
    // A feed someone removed is put back before the read, so that the list
    // read belongs to a point of it.
    if (!m_feed.present() || !m_feed.isInFile())
        m_feed.ensure(m_readOnly);
    m_feed.forgetOwnWrites();
    // Straight from SQLite in one read transaction, so that the point of the
    // feed noted belongs to exactly the rows read. The driver's read is the
    // way when that fails, and gives its own message when reading fails.
    *mirrors = readAllDirectly(clients);
    if (*mirrors)
        return true;
    m_feed.listReadBlind();
    return readAllThroughDriver(clients, error);
}

bool SqliteEngine::readAllDirectly(QList<ClientProfile> *clients)
{
    if (!m_connection || !sqlite3_get_autocommit(m_connection)
        || sqlite3_exec(m_connection, "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    const SqliteChangeFeed::Point point = m_feed.now();
    QMap<QString, ClientProfile> byName;
    int status = SQLITE_ERROR;
    if (sqlite3_stmt *query = point.version ? m_statements.at(SelectAll) : nullptr) {
        const SqliteStatements::Use use(query);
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
            const QString serviceName = SqliteStatements::text(query, 1);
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
    m_feed.listReadAt(point);
    return true;
}

bool SqliteEngine::readClientDirectly(const QString &name, ClientProfile *client, bool *exists)
{
    sqlite3_stmt *query = m_statements.at(SelectClient);
    if (!query)
        return false;
    const SqliteStatements::Use use(query);
    const QByteArray utf8 = name.toUtf8();
    if (sqlite3_bind_text(query, 1, utf8.constData(), int(utf8.size()), SQLITE_STATIC) != SQLITE_OK)
        return false;
    client->name = name;
    client->services.clear();
    *exists = false;
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        *exists = true;
        const QString serviceName = SqliteStatements::text(query, 0);
        if (!serviceName.isEmpty())
            client->services.insert(serviceName, credentialAt(query, 1));
    }
    return status == SQLITE_DONE;
}

bool SqliteEngine::readBack(const QString &clientName, ClientProfile *client, bool *exists)
{
    // Without the feed this write's changes could not be told from others'
    // made before it.
    return m_feed.tellsOwnWrite() && readClientDirectly(clientName, client, exists);
}

bool SqliteEngine::readClientNow(const QString &clientName, ClientProfile *client, bool *exists)
{
    return readClientDirectly(clientName, client, exists);
}

void SqliteEngine::writeStarted()
{
    m_feed.writeStarted();
}

void SqliteEngine::aboutToCommit()
{
    m_feed.aboutToCommit();
}

void SqliteEngine::writeCommitted()
{
    m_feed.writeCommitted();
}

void SqliteEngine::writeAbandoned()
{
    m_feed.writeAbandoned();
}

bool SqliteEngine::othersChanged()
{
    return m_feed.othersChanged();
}

StoreEngine::FeedAnswer SqliteEngine::readChanges(Changes *changes)
{
    return m_feed.readChanges(changes);
}

void SqliteEngine::watch(int msec)
{
    m_watch->stop();
    if (msec > 0 && isOpen() && m_connection)
        m_watch->start(msec);
}

} // namespace skills
