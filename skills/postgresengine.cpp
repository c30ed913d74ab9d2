#include "skills/postgresengine.h"

#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QVariant>

#include <algorithm>

namespace skills {

namespace {

const char kChannel[] = "tallyforge_store";

// Session-level lock around the schema work, so that programs starting
// together do not race each other's CREATE statements.
const char kSchemaLock[] = "SELECT pg_advisory_lock(7270, 0)";
const char kSchemaUnlock[] = "SELECT pg_advisory_unlock(7270, 0)";

} // namespace

PostgresEngine::PostgresEngine(const QString &connectionName)
    : StoreEngine(connectionName)
{
}

PostgresEngine::~PostgresEngine()
{
    close();
}

bool PostgresEngine::connectTo(const StoreAddress &address, QString *error)
{
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    if (!m_database.isValid()) {
        setError(error, tr("Unable to open credential database: %1")
                            .arg(tr("the PostgreSQL driver is not installed (Debian package libqt6sql6-psql)")));
        return false;
    }
    m_database.setDatabaseName(address.database);
    if (!address.host.isEmpty())
        m_database.setHostName(address.host);
    if (address.port >= 0)
        m_database.setPort(address.port);
    if (!address.user.isEmpty())
        m_database.setUserName(address.user);
    // Each value quoted, so none can add a keyword of its own; a connect
    // time-out, since libpq waits for an unreachable server as long as the
    // network lets it; and bounded lock and statement waits, so another
    // session's lock cannot hang a window or a timer run.
    m_database.setConnectOptions(address.connectOptions());
    if (!m_database.open()) {
        setError(error, tr("Unable to open credential database: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    m_location = address.displayText();
    // Every change of the clients or the key, by anyone, is announced by the
    // database's triggers; this connection's own are left out.
    QSqlDriver *driver = m_database.driver();
    driver->subscribeToNotification(QLatin1String(kChannel));
    connect(driver, &QSqlDriver::notification, this,
            [this](const QString &name, QSqlDriver::NotificationSource source, const QVariant &) {
                if (name == QLatin1String(kChannel) && source != QSqlDriver::SelfSource)
                    announce();
            });
    return true;
}

void PostgresEngine::announce()
{
    if (m_announcementQueued || !m_watching)
        return;
    // A burst of commits elsewhere costs one reload.
    m_announcementQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_announcementQueued = false;
        if (m_watching && isOpen())
            Q_EMIT changed({});
    });
}

void PostgresEngine::watch(int msec)
{
    // Told, not asked: the interval only says whether to pass news on.
    m_watching = msec > 0;
}

bool PostgresEngine::ensureSchema(QString *error)
{
    QSqlQuery query(m_database);
    query.exec(QLatin1String(kSchemaLock));
    const auto unlock = qScopeGuard([this] { QSqlQuery(m_database).exec(QLatin1String(kSchemaUnlock)); });

    // A role with no right to create anything can still use a database that
    // is already set up, so nothing is created that exists.
    if (!ensureTable(QStringLiteral("credentials"),
                     QStringLiteral("CREATE TABLE IF NOT EXISTS credentials ( client_name TEXT COLLATE \"C\" NOT NULL, "
                                    "service_name TEXT COLLATE \"C\" NOT NULL, client_id TEXT, client_secret TEXT, "
                                    "refresh_token TEXT, region TEXT, environment TEXT, "
                                    "PRIMARY KEY(client_name, service_name))"),
                     QT_TR_NOOP("Failed to ensure credential schema: %1"), error)
        || !addMissingColumns(error))
        return false;
    if (!ensureTable(QStringLiteral("api_keys"),
                     QStringLiteral("CREATE TABLE api_keys ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                                    "api_key TEXT NOT NULL, created_at BIGINT NOT NULL)"),
                     QT_TR_NOOP("Failed to create api_keys table: %1"), error)
        || !ensureTable(QStringLiteral("renewal_leases"),
                        QStringLiteral("CREATE TABLE renewal_leases ( client_name TEXT COLLATE \"C\" NOT NULL, "
                                       "service_name TEXT COLLATE \"C\" NOT NULL, holder TEXT NOT NULL, "
                                       "expires_at BIGINT NOT NULL, program TEXT, host TEXT, pid BIGINT, "
                                       "PRIMARY KEY(client_name, service_name))"),
                        QT_TR_NOOP("Failed to create renewal_leases table: %1"), error)
        || !addMissingLeaseColumns(error))
        return false;
    return ensureTriggers(error);
}

bool PostgresEngine::isLockWait(const QSqlError &error) const
{
    // lock_not_available (lock_timeout), query_canceled (statement_timeout,
    // which also ends a wait when lock_timeout is switched off) and
    // deadlock_detected: each a session in the way, not a fault of the write.
    const QString state = error.nativeErrorCode();
    return state == QLatin1String("55P03") || state == QLatin1String("57014") || state == QLatin1String("40P01");
}

bool PostgresEngine::ensureTable(const QString &table, const QString &create, const char *message, QString *error)
{
    QString sqlError;
    const std::optional<bool> exists = hasTable(table, &sqlError);
    if (!exists) {
        setError(error, tr(message).arg(sqlError));
        return false;
    }
    QSqlQuery query(m_database);
    if (!*exists && !query.exec(create)) {
        setError(error, tr(message).arg(errorText(query.lastError())));
        return false;
    }
    return true;
}

bool PostgresEngine::ensureTriggers(QString *error)
{
    // Any writer, another tool's plain SQL included, announces a change of the
    // clients or the key; the open stores listen and reload.
    QSqlQuery query(m_database);
    if (!query.exec(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname IN "
                                   "('credentials_changed', 'api_keys_changed') AND NOT tgisinternal"))
        || !query.next()) {
        setError(error, tr("Failed to ensure credential schema: %1").arg(errorText(query.lastError())));
        return false;
    }
    if (query.value(0).toInt() >= 2)
        return true;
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
    return true;
}

bool PostgresEngine::beginWrite(QString *error)
{
    // The client locks, not the transaction, keep other writers out.
    if (!m_database.transaction()) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(m_database.lastError())));
        return false;
    }
    return true;
}

bool PostgresEngine::lockClient(const QString &clientName, QString *error)
{
    // Held until the transaction ends, across connections and machines.
    QSqlQuery lock(m_database);
    lock.prepare(QStringLiteral("SELECT pg_advisory_xact_lock(7271, hashtext(?))"));
    lock.addBindValue(clientName);
    if (!lock.exec()) {
        setError(error, tr("Unable to start transaction: %1").arg(errorText(lock.lastError())));
        return false;
    }
    return true;
}

QString PostgresEngine::upsert(const QString &table, const QStringList &columns, const QStringList &keys) const
{
    const QString places = QStringList(columns.size(), QStringLiteral("?")).join(QStringLiteral(", "));
    QStringList updates;
    for (const QString &column : columns) {
        if (!keys.contains(column))
            updates.append(QStringLiteral("%1 = EXCLUDED.%1").arg(column));
    }
    return QStringLiteral("INSERT INTO %1 (%2) VALUES (%3) ON CONFLICT (%4) DO UPDATE SET %5")
        .arg(table, columns.join(QStringLiteral(", ")), places, keys.join(QStringLiteral(", ")),
             updates.join(QStringLiteral(", ")));
}

std::optional<bool> PostgresEngine::hasTable(const QString &table, QString *sqlError) const
{
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT to_regclass(?) IS NOT NULL"));
    query.addBindValue(table);
    if (!query.exec() || !query.next()) {
        setError(sqlError, errorText(query.lastError()));
        return std::nullopt;
    }
    return query.value(0).toBool();
}

std::optional<QStringList> PostgresEngine::columns(const QString &table) const
{
    QSqlQuery query(m_database);
    query.prepare(QStringLiteral("SELECT column_name FROM information_schema.columns "
                                 "WHERE table_schema = current_schema() AND table_name = ?"));
    query.addBindValue(table);
    if (!query.exec())
        return std::nullopt;
    QStringList names;
    while (query.next())
        names.append(query.value(0).toString());
    return names;
}

QString PostgresEngine::keyTextType() const
{
    return QStringLiteral("TEXT COLLATE \"C\"");
}

QString PostgresEngine::bigIntegerType() const
{
    return QStringLiteral("BIGINT");
}

bool PostgresEngine::readAll(QList<ClientProfile> *clients, bool *mirrors, QString *error)
{
    // Every other writer's commit is announced, so the list mirrors the
    // database until an announcement says otherwise.
    *mirrors = readAllThroughDriver(clients, error);
    return *mirrors;
}

bool PostgresEngine::readBack(const QString &clientName, ClientProfile *client, bool *exists)
{
    // Other connections' commits arrive as announcements and reload in full;
    // this one's own needs only the client it wrote, read inside the
    // transaction.
    QString ignored;
    return readClient(clientName, client, exists, &ignored);
}

} // namespace skills
