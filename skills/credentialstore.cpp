#include "skills/credentialstore.h"

#include "skills/sqlitestorefile.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

namespace skills {

namespace {

// The thirteen credential columns and the fields they hold, in one order:
// every statement names the columns in this order and reads or binds the
// fields by walking this table, so the two can never drift apart.
const char *const kCredentialColumns =
    "client_id, client_secret, refresh_token, access_token, expires_at, tenant_id, scope, "
    "token_type, id_token, region, environment, endpoint, realm_id";
using CredentialField = QString ServiceCredential::*;
constexpr CredentialField kCredentialFields[] = {
    &ServiceCredential::clientId,  &ServiceCredential::clientSecret, &ServiceCredential::refreshToken,
    &ServiceCredential::accessToken, &ServiceCredential::expiresAt,  &ServiceCredential::tenantId,
    &ServiceCredential::scope,     &ServiceCredential::tokenType,    &ServiceCredential::idToken,
    &ServiceCredential::region,    &ServiceCredential::environment,  &ServiceCredential::endpoint,
    &ServiceCredential::realmId};
static_assert(std::size(kCredentialFields) == 13, "one field per credential column");

// The columns an old credentials table of seven lacks, added in this order.
const char *const kColumnUpgrades[] = {"access_token TEXT", "expires_at TEXT", "tenant_id TEXT",
                                       "scope TEXT",        "token_type TEXT", "id_token TEXT",
                                       "endpoint TEXT",     "realm_id TEXT"};

void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

QString errorText(const QSqlError &error)
{
    return error.text();
}

// Reads the thirteen credential columns that start at \a first, in declaration order.
ServiceCredential credentialFromQuery(const QSqlQuery &query, int first)
{
    ServiceCredential c;
    int column = first;
    for (CredentialField field : kCredentialFields)
        c.*field = query.value(column++).toString();
    return c;
}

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

void installBusyHandler(const QSqlDatabase &database, QElapsedTimer *clock)
{
    const QVariant handle = database.driver()->handle();
    if (handle.isValid() && qstrcmp(handle.typeName(), "sqlite3*") == 0) {
        if (sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData()))
            sqlite3_busy_handler(connection, &pollWhileBusy, clock);
    }
}

} // namespace

CredentialStore::CredentialStore(QObject *parent)
    : QObject(parent)
    , m_connectionName(QStringLiteral("credential-store-%1")
                           .arg(QString::number(reinterpret_cast<quintptr>(this), 16)))
    , m_watch(new QTimer(this))
{
    connect(m_watch, &QTimer::timeout, this, [this] { checkForChanges(); });
}

CredentialStore::~CredentialStore()
{
    close();
}

bool CredentialStore::isOpen() const
{
    return m_database.isValid() && m_database.isOpen();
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
    if (address.kind == StoreAddress::Kind::Postgres)
        return openPostgres(address, error);

    const QFileInfo file(path);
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
        if (create.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                        QFile::ReadOwner | QFile::WriteOwner)) {
            create.close();
            if (isTeamDirectory(directory))
                setMode(create.fileName(), S_IRUSR | S_IWUSR | S_IRGRP | S_IWGRP);
        }
    }

    m_database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_database.setDatabaseName(file.absoluteFilePath());
    if (!m_database.open()) {
        setError(error, tr("Unable to open credential database: %1").arg(errorText(m_database.lastError())));
        close();
        return false;
    }
    installBusyHandler(m_database, &m_busyClock);
    // Write-ahead logging: a commit syncs the log once, where a rollback
    // journal costs four syncs and a deleted file, which was most of what a
    // run of renewals waited on; readers and the writer no longer block each
    // other either. The last program to close the file folds the log back in,
    // so a closed database is still the one file. A file SQLite will only read
    // keeps its mode, and the store works on it as before.
    QSqlQuery(m_database).exec(QStringLiteral("PRAGMA journal_mode = WAL"));
    m_file = SqliteStoreFile::attach(m_database);

    if (!ensureSchema(error)) {
        close();
        return false;
    }

    m_databasePath = file.absoluteFilePath();
    if (!m_holdsClients)
        return true;
    const bool loaded = reloadFromDatabase(error);
    restartWatch();
    return loaded;
}

bool CredentialStore::openPostgres(const StoreAddress &address, QString *error)
{
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    if (!m_database.isValid()) {
        setError(error, tr("Unable to open credential database: %1")
                            .arg(tr("the PostgreSQL driver is not installed (Debian package libqt6sql6-psql)")));
        close();
        return false;
    }
    m_database.setDatabaseName(address.database);
    if (!address.host.isEmpty())
        m_database.setHostName(address.host);
    if (address.port >= 0)
        m_database.setPort(address.port);
    if (!address.user.isEmpty())
        m_database.setUserName(address.user);
    QStringList options = address.options;
    // libpq waits for an unreachable server for as long as the network lets
    // it; a window must not hang that long at start.
    if (!std::any_of(options.cbegin(), options.cend(),
                     [](const QString &option) { return option.startsWith(QLatin1String("connect_timeout=")); }))
        options.append(QStringLiteral("connect_timeout=10"));
    options.append(QStringLiteral("application_name=tallyforge"));
    m_database.setConnectOptions(options.join(QLatin1Char(';')));
    if (!m_database.open()) {
        setError(error, tr("Unable to open credential database: %1").arg(errorText(m_database.lastError())));
        close();
        return false;
    }
    m_postgres = true;
    if (!ensureSchema(error)) {
        close();
        return false;
    }
    m_databasePath = address.displayText();
    // Every change of the clients or the key, by anyone, is announced by the
    // database's triggers; this connection's own are left out.
    QSqlDriver *driver = m_database.driver();
    driver->subscribeToNotification(QStringLiteral("tallyforge_store"));
    connect(driver, &QSqlDriver::notification, this,
            [this](const QString &name, QSqlDriver::NotificationSource source, const QVariant &) {
                if (name != QLatin1String("tallyforge_store") || source == QSqlDriver::SelfSource || m_reloadQueued
                    || !m_holdsClients)
                    return;
                // A burst of commits elsewhere costs one reload.
                m_reloadQueued = true;
                QTimer::singleShot(0, this, [this] {
                    m_reloadQueued = false;
                    if (m_watchInterval > 0 && isOpen())
                        reloadFromDatabase(nullptr);
                });
            });
    return m_holdsClients ? reloadFromDatabase(error) : true;
}

void CredentialStore::setWatchInterval(int msec)
{
    m_watchInterval = std::max(0, msec);
    restartWatch();
}

void CredentialStore::restartWatch()
{
    m_watch->stop();
    if (m_watchInterval > 0 && isOpen() && m_file && m_holdsClients)
        m_watch->start(m_watchInterval);
}

bool CredentialStore::checkForChanges(QString *error)
{
    if (!isOpen() || !m_file)
        return true;
    // data_version costs no read of the file's pages; only when it moved is
    // the revision read, and only when that moved too is everything read.
    // Renewal leases and other bookkeeping move the first but not the second.
    const std::optional<qint64> version = m_file->dataVersion();
    if (!version || version == m_seenVersion)
        return true;
    const std::optional<qint64> revision = m_file->revision();
    if (revision && revision == m_seenRevision) {
        m_seenVersion = version;
        return true;
    }
    return reloadFromDatabase(error);
}

void CredentialStore::close()
{
    m_watch->stop();
    // Its prepared statements must be gone before the connection closes.
    m_file.reset();
    m_mirrorsFile = false;
    m_seenVersion.reset();
    m_seenRevision.reset();
    m_postgres = false;
    if (m_database.isValid()) {
        m_database.close();
        const QString name = m_database.connectionName();
        m_database = QSqlDatabase();
        QSqlDatabase::removeDatabase(name);
    }
    m_databasePath.clear();
}

void CredentialStore::clear()
{
    if (m_clients.isEmpty())
        return;
    m_clients.clear();
    m_mirrorsFile = false;
    Q_EMIT storeChanged();
}

QList<ClientProfile> CredentialStore::clients() const
{
    return m_clients;
}

const ClientProfile *CredentialStore::findClient(const QString &name, Qt::CaseSensitivity sensitivity) const
{
    for (const ClientProfile &profile : m_clients) {
        if (profile.name.compare(name, sensitivity) == 0)
            return &profile;
    }
    return nullptr;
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

bool CredentialStore::ensureSchema(QString *error)
{
    if (!m_database.isValid()) {
        setError(error, tr("Credential database is not initialised"));
        return false;
    }

    if (m_postgres)
        return ensurePostgresSchema(error);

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
                                   "expires_at INTEGER NOT NULL, PRIMARY KEY(client_name, service_name))"))) {
        setError(error, tr("Failed to create renewal_leases table: %1").arg(errorText(query.lastError())));
        return false;
    }
    // Without the counter (a read-only file, say) every change anyone makes
    // to the file counts as a change of the clients.
    if (m_file)
        m_file->ensureRevisionCounter();
    return true;
}

namespace {

const QString kPostgresTables[] = {
    QStringLiteral("CREATE TABLE IF NOT EXISTS credentials ( client_name TEXT COLLATE \"C\" NOT NULL, "
                   "service_name TEXT COLLATE \"C\" NOT NULL, client_id TEXT, client_secret TEXT, refresh_token TEXT, "
                   "region TEXT, environment TEXT, PRIMARY KEY(client_name, service_name))"),
};

// Session-level lock around the schema work, so that programs starting
// together do not race each other's CREATE statements.
const char kSchemaLock[] = "SELECT pg_advisory_lock(7270, 0)";
const char kSchemaUnlock[] = "SELECT pg_advisory_unlock(7270, 0)";

} // namespace

bool CredentialStore::ensurePostgresSchema(QString *error)
{
    QSqlQuery query(m_database);
    query.exec(QLatin1String(kSchemaLock));
    const auto unlock = qScopeGuard([this] { QSqlQuery(m_database).exec(QLatin1String(kSchemaUnlock)); });

    // A role with no right to create anything can still use a database that
    // is already set up, so nothing is created that exists.
    if (!query.exec(QStringLiteral("SELECT to_regclass('credentials') IS NOT NULL")) || !query.next()) {
        setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
        return false;
    }
    if (!query.value(0).toBool() && !query.exec(kPostgresTables[0])) {
        setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
        return false;
    }
    if (!addMissingColumns(error))
        return false;

    const struct
    {
        const char *name;
        QString create;
        const char *message;
    } tables[] = {
        {"api_keys",
         QStringLiteral("CREATE TABLE api_keys ( id INTEGER PRIMARY KEY CHECK (id = 1), api_key TEXT NOT NULL, "
                        "created_at BIGINT NOT NULL)"),
         QT_TR_NOOP("Failed to create api_keys table: %1")},
        {"renewal_leases",
         QStringLiteral("CREATE TABLE renewal_leases ( client_name TEXT COLLATE \"C\" NOT NULL, "
                        "service_name TEXT COLLATE \"C\" NOT NULL, holder TEXT NOT NULL, expires_at BIGINT NOT NULL, "
                        "PRIMARY KEY(client_name, service_name))"),
         QT_TR_NOOP("Failed to create renewal_leases table: %1")},
    };
    for (const auto &table : tables) {
        if (!query.exec(QStringLiteral("SELECT to_regclass('%1') IS NOT NULL").arg(QLatin1String(table.name)))
            || !query.next()) {
            setError(error, tr(table.message).arg(errorText(query.lastError())));
            return false;
        }
        if (!query.value(0).toBool() && !query.exec(table.create)) {
            setError(error, tr(table.message).arg(errorText(query.lastError())));
            return false;
        }
    }

    // Any writer, another tool's plain SQL included, announces a change of the
    // clients or the key; the open stores listen and reload.
    if (!query.exec(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname IN "
                                   "('credentials_changed', 'api_keys_changed') AND NOT tgisinternal"))
        || !query.next()) {
        setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
        return false;
    }
    if (query.value(0).toInt() < 2) {
        const QString statements[] = {
            QStringLiteral("CREATE OR REPLACE FUNCTION tallyforge_store_changed() RETURNS trigger LANGUAGE plpgsql "
                           "AS $$ BEGIN PERFORM pg_notify('tallyforge_store', ''); RETURN NULL; END $$"),
            QStringLiteral("CREATE OR REPLACE TRIGGER credentials_changed AFTER INSERT OR UPDATE OR DELETE OR "
                           "TRUNCATE ON credentials FOR EACH STATEMENT EXECUTE FUNCTION tallyforge_store_changed()"),
            QStringLiteral("CREATE OR REPLACE TRIGGER api_keys_changed AFTER INSERT OR UPDATE OR DELETE OR "
                           "TRUNCATE ON api_keys FOR EACH STATEMENT EXECUTE FUNCTION tallyforge_store_changed()"),
        };
        for (const QString &statement : statements) {
            if (!query.exec(statement)) {
                setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
                return false;
            }
        }
    }
    return true;
}

QString CredentialStore::upsert(const QString &table, const QStringList &columns, const QStringList &keys) const
{
    const QString places = QStringList(columns.size(), QStringLiteral("?")).join(QStringLiteral(", "));
    if (!m_postgres) {
        return QStringLiteral("INSERT OR REPLACE INTO %1 (%2) VALUES (%3)")
            .arg(table, columns.join(QStringLiteral(", ")), places);
    }
    QStringList updates;
    for (const QString &column : columns) {
        if (!keys.contains(column))
            updates.append(QStringLiteral("%1 = EXCLUDED.%1").arg(column));
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (%4) DO UPDATE SET %5")
        .arg(table, columns.join(QStringLiteral(", ")), places, keys.join(QStringLiteral(", ")),
             updates.join(QStringLiteral(", ")));
}

bool CredentialStore::lockClient(const QString &clientName, QString *error)
{
    if (!m_postgres)
        return true;
    QSqlQuery lock(m_database);
    lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(7271, hashtext(?))"));
    lock.addBindValue(clientName);
    if (!lock.exec()) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(lock.lastError())));
        return false;
    }
    return true;
}

bool CredentialStore::addMissingColumns(QString *error)
{
    for (const char *upgrade : kColumnUpgrades) {
        const QString definition = QString::fromLatin1(upgrade);
        const QString column = definition.section(QLatin1Char(' '), 0, 0);
        // A column whose presence cannot be told is left alone.
        if (hasColumn(column).value_or(true))
            continue;
        QSqlQuery alter(m_database);
        if (!alter.exec(QStringLiteral("ALTER TABLE credentials ADD COLUMN %1").arg(definition))) {
            // Two programs opening an old database together both see the
            // column missing; the slower one's ALTER fails although the
            // schema is fine. (PostgreSQL's writers take a lock first.)
            if (hasColumn(column).value_or(false))
                continue;
            setError(error, tr("Failed to add column %1: %2").arg(column, errorText(alter.lastError())));
            return false;
        }
    }
    return true;
}

std::optional<bool> CredentialStore::hasColumn(const QString &column) const
{
    // The query ends (and with it its read transaction) when this returns:
    // SQLite refuses, without waiting, to upgrade an open read to the write
    // that may follow while another program writes.
    QSqlQuery count(m_database);
    count.prepare(m_postgres ? QStringLiteral("SELECT COUNT(*) FROM information_schema.columns WHERE table_schema = "
                                              "current_schema() AND table_name = 'credentials' AND column_name = ?")
                             : QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('credentials') WHERE name = ?"));
    count.addBindValue(column);
    if (!count.exec() || !count.next())
        return std::nullopt;
    return count.value(0).toInt() > 0;
}

bool CredentialStore::reload(QString *error)
{
    return reloadFromDatabase(error);
}

bool CredentialStore::reloadFromDatabase(QString *error)
{
    if (!isOpen()) {
        if (!m_clients.isEmpty()) {
            m_clients.clear();
            Q_EMIT storeChanged();
        }
        return true;
    }

    // Straight from SQLite in one read transaction, so that the versions
    // noted belong to exactly the rows read. The driver's read below is the
    // way for other databases, and gives its own message when reading fails.
    if (m_file && m_file->beginRead()) {
        const std::optional<qint64> version = m_file->dataVersion();
        const std::optional<qint64> revision = m_file->revision();
        QList<ClientProfile> clients;
        const bool read = version && m_file->readAll(&clients);
        m_file->endRead();
        if (read) {
            m_clients = std::move(clients);
            m_seenVersion = version;
            m_seenRevision = revision;
            m_mirrorsFile = true;
            Q_EMIT storeChanged();
            return true;
        }
    }
    m_mirrorsFile = false;
    m_seenVersion.reset();

    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT client_name, service_name, %1 FROM credentials "
                                   "ORDER BY LOWER(client_name), LOWER(service_name)")
                        .arg(QLatin1String(kCredentialColumns)))) {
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
            profile = &byName[clientName];
            profile->name = clientName;
        }
        const QString serviceName = query.value(1).toString();
        if (serviceName.isEmpty())
            continue;
        profile->services.insert(serviceName, credentialFromQuery(query, 2));
    }

    m_clients = byName.values();
    // On a server every other writer's commit is announced, so the list
    // mirrors the database until a notification says otherwise.
    m_mirrorsFile = m_postgres;
    Q_EMIT storeChanged();
    return true;
}

bool CredentialStore::prepareLocalUpdate(const QString &clientName)
{
    m_pending = LocalUpdate();
    if (m_postgres && m_mirrorsFile) {
        // Other connections' commits arrive as notifications and reload in
        // full; this one's own needs only the client it wrote, read back
        // inside the transaction.
        LocalUpdate update;
        QString ignored;
        if (!readStoredClient(clientName, &update.client, &update.exists, &ignored))
            return false;
        update.ready = true;
        m_pending = std::move(update);
        return true;
    }
    if (!m_file || !m_mirrorsFile)
        return false;
    // Inside the write transaction, after its first write: nobody else can
    // commit now, so an unchanged data_version means the list still mirrors
    // the file but for this client.
    const std::optional<qint64> version = m_file->dataVersion();
    if (!version || version != m_seenVersion)
        return false;
    LocalUpdate update;
    update.revision = m_file->revision();
    // Read back rather than copied from the caller, so the list holds what a
    // reload would read.
    if (!m_file->readClient(clientName, &update.client, &update.exists))
        return false;
    update.ready = true;
    m_pending = std::move(update);
    return true;
}

void CredentialStore::noteOwnKeyWrite()
{
    if (!m_file)
        return;
    // The key is not in the list, so nothing is reloaded; but the revision
    // moved, and unless it is taken in now the next bookkeeping write by
    // another program would look like a change. The revision is read before
    // data_version: when nobody else committed between the last read of the
    // file and the data_version read, the revision read earlier is this
    // store's own.
    const std::optional<qint64> revision = m_file->revision();
    const std::optional<qint64> version = m_file->dataVersion();
    if (revision && version && version == m_seenVersion)
        m_seenRevision = revision;
}

bool CredentialStore::finishWrite(QString *error)
{
    LocalUpdate update = std::move(m_pending);
    m_pending = LocalUpdate();
    if (!update.ready || !m_mirrorsFile)
        return reloadFromDatabase(error);

    const auto byName = [](const ClientProfile &profile, const QString &name) { return profile.name < name; };
    const auto at = std::lower_bound(m_clients.begin(), m_clients.end(), update.client.name, byName);
    const bool listed = at != m_clients.end() && at->name == update.client.name;
    if (update.exists && listed)
        *at = std::move(update.client);
    else if (update.exists)
        m_clients.insert(at, std::move(update.client));
    else if (listed)
        m_clients.erase(at);
    m_seenRevision = update.revision;
    Q_EMIT storeChanged();
    return true;
}

bool CredentialStore::writeClientRows(const QString &clientName,
                                      const QMap<QString, ServiceCredential> &services, QString *error)
{
    QSqlQuery remove(m_database);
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
    if (!services.isEmpty()
        && !insert.prepare(QStringLiteral("INSERT INTO credentials (client_name, service_name, %1) "
                                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
                               .arg(QLatin1String(kCredentialColumns)))) {
        setError(error, tr("Failed to store %1 credentials: %2")
                            .arg(services.firstKey(), errorText(insert.lastError())));
        return false;
    }
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        const ServiceCredential &c = it.value();
        int position = 0;
        insert.bindValue(position++, clientName);
        insert.bindValue(position++, it.key());
        for (CredentialField field : kCredentialFields)
            insert.bindValue(position++, c.*field);
        if (!insert.exec()) {
            setError(error, tr("Failed to store %1 credentials: %2").arg(it.key(), errorText(insert.lastError())));
            return false;
        }
    }
    return true;
}

bool CredentialStore::commitWrite(QString *error)
{
    if (!m_database.commit()) {
        setError(error, tr("Unable to commit credential changes: %1").arg(errorText(m_database.lastError())));
        rollback();
        return false;
    }
    return true;
}

void CredentialStore::rollback()
{
    m_database.rollback();
}

bool CredentialStore::addOrUpdateClient(const ClientProfile &profile, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    const QString clientName = profile.name.trimmed();
    if (clientName.isEmpty()) {
        setError(error, tr("Client name cannot be empty"));
        return false;
    }
    if (!m_database.transaction()) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    if (!lockClient(clientName, error) || !writeClientRows(clientName, profile.services, error)) {
        rollback();
        return false;
    }
    prepareLocalUpdate(clientName);
    if (!commitWrite(error))
        return false;
    return finishWrite(error);
}

bool CredentialStore::beginImmediate(QString *error)
{
    // IMMEDIATE takes the write lock before the read, so no other writer can
    // slip in between reading the client and writing it back (and a busy
    // database waits out the busy timeout instead of failing at once).
    if (m_postgres) {
        if (!m_database.transaction()) {
            setError(error, tr("Unable to start transaction: %1").arg(errorText(m_database.lastError())));
            return false;
        }
        return true;
    }
    QSqlQuery begin(m_database);
    if (!begin.exec(QStringLiteral("BEGIN IMMEDIATE"))) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(begin.lastError())));
        return false;
    }
    return true;
}

bool CredentialStore::readStoredClient(const QString &clientName, ClientProfile *stored, bool *exists,
                                       QString *error)
{
    QSqlQuery read(m_database);
    read.setForwardOnly(true);
    read.prepare(QStringLiteral("SELECT service_name, %1 FROM credentials WHERE client_name = ?")
                     .arg(QLatin1String(kCredentialColumns)));
    read.addBindValue(clientName);
    if (!read.exec()) {
        setError(error, tr("Failed to read credential data: %1").arg(errorText(read.lastError())));
        return false;
    }
    stored->name = clientName;
    stored->services.clear();
    *exists = false;
    while (read.next()) {
        *exists = true;
        const QString serviceName = read.value(0).toString();
        if (!serviceName.isEmpty())
            stored->services.insert(serviceName, credentialFromQuery(read, 1));
    }
    return true;
}

bool CredentialStore::updateClient(const QString &name, const ClientChange &change, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    const QString clientName = name.trimmed();
    if (clientName.isEmpty()) {
        setError(error, tr("Client name cannot be empty"));
        return false;
    }
    if (!beginImmediate(error))
        return false;

    ClientProfile stored;
    bool exists = false;
    if (!lockClient(clientName, error) || !readStoredClient(clientName, &stored, &exists, error)
        || !change(stored, exists, error) || !writeClientRows(clientName, stored.services, error)) {
        rollback();
        return false;
    }
    prepareLocalUpdate(clientName);
    if (!commitWrite(error))
        return false;
    return finishWrite(error);
}

CredentialStore::LeaseState CredentialStore::takeRenewalLease(const QString &client, const QString &service,
                                                              const QString &holder, int lifetimeMs,
                                                              ClientProfile *current, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return LeaseState::Failed;
    }
    if (!beginImmediate(error))
        return LeaseState::Failed;
    if (!lockClient(client, error)) {
        rollback();
        return LeaseState::Failed;
    }

    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery held(m_database);
    held.prepare(QStringLiteral("SELECT holder, expires_at FROM renewal_leases "
                                "WHERE client_name = ? AND service_name = ?"));
    held.addBindValue(client);
    held.addBindValue(service);
    if (!held.exec()) {
        setError(error, tr("Failed to read renewal lease: %1").arg(errorText(held.lastError())));
        rollback();
        return LeaseState::Failed;
    }
    if (held.next() && held.value(0).toString() != holder && held.value(1).toLongLong() > now) {
        held.finish();
        rollback();
        return LeaseState::Busy;
    }
    held.finish();

    QSqlQuery take(m_database);
    take.prepare(upsert(QStringLiteral("renewal_leases"),
                        {QStringLiteral("client_name"), QStringLiteral("service_name"), QStringLiteral("holder"),
                         QStringLiteral("expires_at")},
                        {QStringLiteral("client_name"), QStringLiteral("service_name")}));
    take.addBindValue(client);
    take.addBindValue(service);
    take.addBindValue(holder);
    take.addBindValue(now + lifetimeMs);
    bool exists = false;
    if (!take.exec()) {
        setError(error, tr("Failed to take renewal lease: %1").arg(errorText(take.lastError())));
        rollback();
        return LeaseState::Failed;
    }
    if (!readStoredClient(client, current, &exists, error)) {
        rollback();
        return LeaseState::Failed;
    }
    if (!commitWrite(error))
        return LeaseState::Failed;
    return LeaseState::Taken;
}

bool CredentialStore::deleteLease(const QString &client, const QString &service, const QString &holder,
                                  QString *error)
{
    QSqlQuery release(m_database);
    release.prepare(QStringLiteral("DELETE FROM renewal_leases "
                                   "WHERE client_name = ? AND service_name = ? AND holder = ?"));
    release.addBindValue(client);
    release.addBindValue(service);
    release.addBindValue(holder);
    if (!release.exec()) {
        setError(error, tr("Failed to release renewal lease: %1").arg(errorText(release.lastError())));
        return false;
    }
    return true;
}

bool CredentialStore::releaseRenewalLease(const QString &client, const QString &service, const QString &holder,
                                          QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    return deleteLease(client, service, holder, error);
}

bool CredentialStore::finishRenewal(const QString &client, const QString &service, const QString &holder,
                                    const ClientChange &change, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    if (!beginImmediate(error))
        return false;
    ClientProfile stored;
    bool exists = false;
    if (!lockClient(client, error) || !deleteLease(client, service, holder, error)
        || !readStoredClient(client, &stored, &exists, error)) {
        rollback();
        return false;
    }
    if (!change(stored, exists, error)) {
        // The tokens are not written, but the lease goes: keeping it would only
        // make the next renewer wait for nothing.
        QString ignored;
        commitWrite(&ignored);
        return false;
    }
    if (!writeClientRows(client, stored.services, error)) {
        rollback();
        return false;
    }
    // The record rides in the same commit: one sync fewer per renewal. Inside
    // a savepoint, because a failed statement spoils a PostgreSQL transaction
    // and a record that cannot be written must not cost the new tokens.
    QSqlQuery savepoint(m_database);
    if (savepoint.exec(QStringLiteral("SAVEPOINT renewal_record"))) {
        QString ignored;
        savepoint.exec(writeRenewalRecord(client, service, true, QString(), &ignored)
                           ? QStringLiteral("RELEASE SAVEPOINT renewal_record")
                           : QStringLiteral("ROLLBACK TO SAVEPOINT renewal_record"));
    }
    prepareLocalUpdate(client);
    if (!commitWrite(error))
        return false;
    return finishWrite(error);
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

bool CredentialStore::removeClient(const QString &name, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    if (!m_database.transaction()) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    QSqlQuery remove(m_database);
    remove.prepare(QStringLiteral("DELETE FROM credentials WHERE client_name = ?"));
    remove.addBindValue(name);
    QString lockError;
    if (!lockClient(name, &lockError) || !remove.exec()) {
        setError(error, tr("Failed to remove client: %1")
                            .arg(lockError.isEmpty() ? errorText(remove.lastError()) : lockError));
        rollback();
        return false;
    }
    const int removed = remove.numRowsAffected();
    remove.finish();
    prepareLocalUpdate(name);
    if (!m_database.commit()) {
        setError(error, tr("Unable to commit removal: %1").arg(errorText(m_database.lastError())));
        rollback();
        return false;
    }
    const bool reloaded = finishWrite(error);
    return removed > 0 && reloaded;
}

QString CredentialStore::apiKeyPrefix()
{
    return QStringLiteral(TALLYFORGE_API_KEY_PREFIX);
}

bool CredentialStore::setAPIKey(const QString &apiKey, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    const QString key = apiKey.trimmed();
    if (key.isEmpty()) {
        setError(error, tr("API key cannot be empty"));
        return false;
    }
    if (!apiKey.startsWith(apiKeyPrefix(), Qt::CaseSensitive)) {
        setError(error, tr("API key format is invalid: the key must start with \"%1\"").arg(apiKeyPrefix()));
        return false;
    }
    QSqlQuery query(m_database);
    query.prepare(upsert(QStringLiteral("api_keys"),
                         {QStringLiteral("id"), QStringLiteral("api_key"), QStringLiteral("created_at")},
                         {QStringLiteral("id")}));
    query.addBindValue(1);
    query.addBindValue(key);
    query.addBindValue(QDateTime::currentSecsSinceEpoch());
    if (!query.exec()) {
        setError(error, tr("Failed to store API key: %1").arg(errorText(query.lastError())));
        return false;
    }
    noteOwnKeyWrite();
    return true;
}

QString CredentialStore::getAPIKey(QString *error) const
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return QString();
    }
    QSqlQuery query(m_database);
    if (!query.exec(QStringLiteral("SELECT api_key FROM api_keys WHERE id = 1"))) {
        setError(error, tr("Failed to retrieve API key: %1").arg(errorText(query.lastError())));
        return QString();
    }
    return query.next() ? query.value(0).toString() : QString();
}

bool CredentialStore::clearAPIKey(QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    QSqlQuery query(m_database);
    if (!query.exec(QStringLiteral("DELETE FROM api_keys WHERE id = 1"))) {
        setError(error, tr("Failed to clear API key: %1").arg(errorText(query.lastError())));
        return false;
    }
    noteOwnKeyWrite();
    return true;
}

bool CredentialStore::updateClients(const QStringList &names, const ClientChange &change, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    if (!beginImmediate(error))
        return false;
    // Locked in one order by everyone, so two imports cannot deadlock.
    QStringList ordered;
    for (const QString &name : names)
        ordered.append(name.trimmed());
    ordered.sort();
    ordered.removeDuplicates();
    for (const QString &name : std::as_const(ordered)) {
        if (!lockClient(name, error)) {
            rollback();
            return false;
        }
    }
    for (const QString &name : names) {
        const QString clientName = name.trimmed();
        if (clientName.isEmpty()) {
            setError(error, tr("Client name cannot be empty"));
            rollback();
            return false;
        }
        ClientProfile stored;
        bool exists = false;
        if (!readStoredClient(clientName, &stored, &exists, error) || !change(stored, exists, error)
            || !writeClientRows(clientName, stored.services, error)) {
            rollback();
            return false;
        }
    }
    if (!commitWrite(error))
        return false;
    return reloadFromDatabase(error);
}

// The renewal log is made on first use rather than with the other tables:
// programs that never renew leave the file's layout as it was.
QList<CredentialStore::SetSummary> CredentialStore::setSummaries(QString *error) const
{
    QList<SetSummary> sets;
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return sets;
    }
    // The tokens' presence is worked out by the database, so they never
    // leave it; the order is the one clients() gives (exact names, then keys).
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral(
            "SELECT client_name, service_name, client_id, expires_at, "
            "CASE WHEN COALESCE(access_token, '') = '' THEN 0 ELSE 1 END, "
            "CASE WHEN COALESCE(refresh_token, '') = '' THEN 0 ELSE 1 END FROM credentials"))) {
        setError(error, tr("Failed to read credential data: %1").arg(errorText(query.lastError())));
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

namespace {
const char kRenewalLogTable[] =
    "CREATE TABLE IF NOT EXISTS renewal_log ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
    "renewed_at INTEGER NOT NULL, outcome TEXT NOT NULL, message TEXT, "
    "PRIMARY KEY(client_name, service_name))";
}

bool CredentialStore::recordRenewal(const QString &client, const QString &service, bool ok,
                                    const QString &message, QString *error)
{
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return false;
    }
    return writeRenewalRecord(client, service, ok, message, error);
}

bool CredentialStore::writeRenewalRecord(const QString &client, const QString &service, bool ok,
                                         const QString &message, QString *error)
{
    QSqlQuery query(m_database);
    QString create = QLatin1String(kRenewalLogTable);
    if (m_postgres) {
        create.replace(QLatin1String("renewed_at INTEGER"), QLatin1String("renewed_at BIGINT"));
        create.replace(QLatin1String("_name TEXT NOT NULL"), QLatin1String("_name TEXT COLLATE \"C\" NOT NULL"));
    }
    if (!query.exec(create)) {
        setError(error, tr("Failed to create renewal_log table: %1").arg(errorText(query.lastError())));
        return false;
    }
    query.prepare(upsert(QStringLiteral("renewal_log"),
                         {QStringLiteral("client_name"), QStringLiteral("service_name"), QStringLiteral("renewed_at"),
                          QStringLiteral("outcome"), QStringLiteral("message")},
                         {QStringLiteral("client_name"), QStringLiteral("service_name")}));
    query.addBindValue(client);
    query.addBindValue(service);
    query.addBindValue(QDateTime::currentMSecsSinceEpoch());
    query.addBindValue(ok ? QStringLiteral("ok") : QStringLiteral("failed"));
    query.addBindValue(message);
    if (!query.exec()) {
        setError(error, tr("Failed to record the renewal: %1").arg(errorText(query.lastError())));
        return false;
    }
    return true;
}

QList<CredentialStore::RenewalRecord> CredentialStore::lastRenewals(QString *error) const
{
    QList<RenewalRecord> records;
    if (!isOpen()) {
        setError(error, tr("Credential database is not open"));
        return records;
    }
    QSqlQuery exists(m_database);
    if (!exists.exec(m_postgres ? QStringLiteral("SELECT 1 WHERE to_regclass('renewal_log') IS NOT NULL")
                                : QStringLiteral("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'renewal_log'"))) {
        setError(error, tr("Failed to read renewal records: %1").arg(errorText(exists.lastError())));
        return records;
    }
    if (!exists.next())
        return records;
    exists.finish();
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT client_name, service_name, renewed_at, outcome, message "
                                   "FROM renewal_log"))) {
        setError(error, tr("Failed to read renewal records: %1").arg(errorText(query.lastError())));
        return records;
    }
    while (query.next()) {
        RenewalRecord record;
        record.client = query.value(0).toString();
        record.service = query.value(1).toString();
        record.renewedAt = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong(), Qt::UTC);
        record.ok = query.value(3).toString() == QLatin1String("ok");
        record.message = query.value(4).toString();
        records.append(record);
    }
    return records;
}

bool CredentialStore::forgetRenewals(const QString &client, const QString &service, QString *error)
{
    QString readError;
    if (lastRenewals(&readError).isEmpty() && readError.isEmpty())
        return true; // nothing recorded, maybe not even the table
    QSqlQuery query(m_database);
    query.prepare(service.isEmpty()
                      ? QStringLiteral("DELETE FROM renewal_log WHERE client_name = ?")
                      : QStringLiteral("DELETE FROM renewal_log WHERE client_name = ? AND service_name = ?"));
    query.addBindValue(client);
    if (!service.isEmpty())
        query.addBindValue(service);
    if (!query.exec()) {
        setError(error, tr("Failed to forget renewal records: %1").arg(errorText(query.lastError())));
        return false;
    }
    return true;
}

} // namespace skills
