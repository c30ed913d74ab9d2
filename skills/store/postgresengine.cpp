#include "skills/store/postgresengine.h"

#include "skills/common/errorout.h"
#include "skills/store/renewalbook.h"

#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QRandomGenerator>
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

// The triggers that fill the change feed and announce it; a change made
// while one of them is missing or disabled may not be in the feed.
const char kFeedTriggerNames[] =
    "('credentials_changed', 'api_keys_changed', 'credentials_feed', 'api_keys_feed', 'renewal_log_feed', "
    "'token_receipts_feed', 'credentials_truncated', 'api_keys_truncated', 'renewal_log_truncated', "
    "'token_receipts_truncated')";
const int kFeedTriggerCount = 10;
// Enabled 'A'lways: a session that switches triggers off for replication
// (session_replication_role) still fills the feed.
const QString kHealthyTriggers = QStringLiteral("(SELECT count(*) FROM pg_trigger WHERE tgname IN %1 AND tgenabled "
                                                "= 'A' AND NOT tgisinternal AND tgrelid IN ('credentials'::regclass, "
                                                "'api_keys'::regclass, 'renewal_log'::regclass, "
                                                "'token_receipts'::regclass))")
                                     .arg(QLatin1String(kFeedTriggerNames));

} // namespace

PostgresEngine::PostgresEngine(const QString &connectionName)
    : StoreEngine(connectionName)
    , m_healthWatch(new QTimer(this))
{
    connect(m_healthWatch, &QTimer::timeout, this, &PostgresEngine::checkHealth);
}

PostgresEngine::~PostgresEngine()
{
    close();
}

bool PostgresEngine::connectTo(const StoreAddress &address, QString *error)
{
    m_database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
    if (!m_database.isValid()) {
        setError(error,
                 tr("Unable to open credential database: %1")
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
                if (name == QLatin1String(kChannel) && source != QSqlDriver::SelfSource) {
                    m_announced = true;
                    announce();
                }
            });
    QSqlQuery pid(m_database);
    if (pid.exec(QStringLiteral("SELECT pg_backend_pid()")) && pid.next())
        m_backendPid = pid.value(0).toLongLong();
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
            Q_EMIT changed();
    });
}

void PostgresEngine::watch(int msec)
{
    // Told, not asked: the interval only says whether to pass news on. But
    // a feed whose triggers someone dropped or disabled announces nothing,
    // so now and then the engine looks at them.
    m_watching = msec > 0;
    m_healthWatch->stop();
    if (m_watching && isOpen())
        m_healthWatch->start(std::max(msec * 4, 1000));
}

bool PostgresEngine::othersChanged()
{
    // Announcements arrive on the event loop; a caller that does not watch
    // reads the feed to know.
    return !m_watching || m_announced;
}

void PostgresEngine::checkHealth()
{
    if (!m_feed || !isOpen())
        return;
    QSqlQuery query(m_database);
    if (query.exec(QStringLiteral("SELECT %1").arg(kHealthyTriggers)) && query.next()
        && query.value(0).toInt() < kFeedTriggerCount) {
        m_feed = false;
        announce();
    }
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
    // The renewal records are part of what the feed reports. A role that
    // may not create them still works on a database already set up.
    // Asked first: the server notes every CREATE ... IF NOT EXISTS that
    // finds its table, and libpq prints that.
    if (!hasTable(QStringLiteral("renewal_log"), nullptr).value_or(true)
        || !hasTable(QStringLiteral("token_receipts"), nullptr).value_or(true))
        RenewalBook(*this).ensureTables(nullptr);
    if (!ensureTriggers(error))
        return false;
    ensureFeed();
    return true;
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

bool PostgresEngine::ensureFeed()
{
    QSqlQuery query(m_database);
    m_feed = query.exec(QStringLiteral("SELECT %1").arg(kHealthyTriggers)) && query.next()
        && query.value(0).toInt() == kFeedTriggerCount;
    if (m_feed)
        return true;
    // Revisions are drawn under one lock held to the commit, from triggers
    // deferred to the commit: a revision is visible only after every lower
    // one, and the lock is held only while committing, so an open
    // transaction elsewhere (an operator's psql) holds up no other writer.
    // Each row names the connection that made it, so a store can skip its
    // own.
    const QString statements[] = {
        QStringLiteral("CREATE TABLE IF NOT EXISTS store_changes ( revision BIGSERIAL PRIMARY KEY, "
                       "client_name TEXT COLLATE \"C\", kind TEXT NOT NULL, origin INTEGER NOT NULL DEFAULT "
                       "pg_backend_pid(), changed_at TIMESTAMPTZ NOT NULL DEFAULT now())"),
        QStringLiteral("CREATE TABLE IF NOT EXISTS store_feed ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                       "pruned_through BIGINT NOT NULL)"),
        QStringLiteral("INSERT INTO store_feed (id, pruned_through) VALUES (1, 0) ON CONFLICT DO NOTHING"),
        QStringLiteral(
            "CREATE OR REPLACE FUNCTION tallyforge_store_feed() RETURNS trigger LANGUAGE plpgsql AS $$ "
            "DECLARE what TEXT := CASE TG_TABLE_NAME WHEN 'credentials' THEN 'client' WHEN 'api_keys' THEN 'key' "
            "ELSE 'renewal' END; "
            "BEGIN PERFORM pg_advisory_xact_lock(7272, 0); "
            "IF TG_OP = 'TRUNCATE' THEN INSERT INTO store_changes (client_name, kind) VALUES (NULL, 'all'); "
            "ELSIF what = 'key' THEN INSERT INTO store_changes (client_name, kind) VALUES (NULL, what); "
            "ELSE "
            "IF TG_OP <> 'DELETE' THEN INSERT INTO store_changes (client_name, kind) VALUES (NEW.client_name, what); "
            "END IF; "
            "IF TG_OP = 'DELETE' OR (TG_OP = 'UPDATE' AND OLD.client_name IS DISTINCT FROM NEW.client_name) THEN "
            "INSERT INTO store_changes (client_name, kind) VALUES (OLD.client_name, what); END IF; "
            "END IF; "
            "PERFORM pg_notify('tallyforge_store', ''); RETURN NULL; END $$"),
    };
    for (const QString &statement : statements) {
        if (!query.exec(statement))
            return false;
    }
    for (const char *table : {"credentials", "api_keys", "renewal_log", "token_receipts"}) {
        const QString name = QLatin1String(table);
        const QString feed = QStringLiteral("CREATE CONSTRAINT TRIGGER %1_feed AFTER INSERT OR UPDATE OR "
                                            "DELETE ON %1 DEFERRABLE INITIALLY DEFERRED FOR EACH ROW EXECUTE "
                                            "FUNCTION tallyforge_store_feed()")
                                 .arg(name);
        const QString truncated = QStringLiteral("CREATE OR REPLACE TRIGGER %1_truncated AFTER TRUNCATE ON %1 "
                                                 "FOR EACH STATEMENT EXECUTE FUNCTION tallyforge_store_feed()")
                                      .arg(name);
        // A constraint trigger cannot be replaced in place. Asked for first:
        // dropping one that is not there has the server print a notice on
        // every new database.
        if (!query.exec(QStringLiteral("SELECT count(*) FROM pg_trigger WHERE tgname = '%1_feed' AND tgrelid = "
                                       "'%1'::regclass")
                            .arg(name))
            || !query.next())
            return false;
        const bool present = query.value(0).toInt() > 0;
        query.finish();
        if ((present && !query.exec(QStringLiteral("DROP TRIGGER %1_feed ON %1").arg(name))) || !query.exec(feed)
            || !query.exec(truncated)
            || !query.exec(QStringLiteral("ALTER TABLE %1 ENABLE ALWAYS TRIGGER %1_feed").arg(name))
            || !query.exec(QStringLiteral("ALTER TABLE %1 ENABLE ALWAYS TRIGGER %1_truncated").arg(name)))
            return false;
    }
    for (const char *table : {"credentials", "api_keys"}) {
        if (!query.exec(QStringLiteral("ALTER TABLE %1 ENABLE ALWAYS TRIGGER %1_changed").arg(QLatin1String(table))))
            return false;
    }
    m_feed = query.exec(QStringLiteral("SELECT %1").arg(kHealthyTriggers)) && query.next()
        && query.value(0).toInt() == kFeedTriggerCount;
    return m_feed;
}

void PostgresEngine::aboutToCommit()
{
    // Now and then a writer drops what every store has long read, and notes
    // how far, so that a store behind that point reads everything.
    if (!m_feed || QRandomGenerator::global()->bounded(64) != 0)
        return;
    QSqlQuery savepoint(m_database);
    if (!savepoint.exec(QStringLiteral("SAVEPOINT feed_prune")))
        return;
    QSqlQuery prune(m_database);
    prune.prepare(QStringLiteral(
        "WITH gone AS (DELETE FROM store_changes WHERE revision <= (SELECT max(revision) FROM store_changes) - ? "
        "AND changed_at < now() - make_interval(secs => ?) RETURNING revision) "
        "UPDATE store_feed SET pruned_through = GREATEST(pruned_through, (SELECT max(revision) FROM gone)) "
        "WHERE id = 1 AND EXISTS (SELECT 1 FROM gone)"));
    prune.addBindValue(kFeedKeptRevisions);
    prune.addBindValue(kFeedKeptSeconds);
    savepoint.exec(prune.exec() ? QStringLiteral("RELEASE SAVEPOINT feed_prune")
                                : QStringLiteral("ROLLBACK TO SAVEPOINT feed_prune"));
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
    // A feed someone took away is put back, when this role may.
    if (!m_feed)
        ensureFeed();
    // The feed's point first: the rows read after it are at least that
    // new, and a change between the two is only read twice.
    m_seenRevision.reset();
    if (m_feed) {
        QSqlQuery head(m_database);
        if (head.exec(QStringLiteral("SELECT COALESCE(max(revision), 0) FROM store_changes")) && head.next())
            m_seenRevision = head.value(0).toLongLong();
    }
    // Every other writer's commit is announced, so the list mirrors the
    // database until an announcement says otherwise.
    *mirrors = readAllThroughDriver(clients, error);
    return *mirrors;
}

StoreEngine::FeedAnswer PostgresEngine::readChanges(Changes *changes)
{
    m_announced = false;
    if (!m_feed || !m_seenRevision)
        return FeedAnswer::Unknown;
    // One round trip: whether the triggers still fill the feed, how far it
    // was pruned, and the rows after the list's point.
    QSqlQuery query(m_database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT %1, f.pruned_through, c.revision, c.client_name, c.kind, c.origin "
                                 "FROM store_feed f LEFT JOIN store_changes c ON c.revision > ? WHERE f.id = 1 "
                                 "ORDER BY c.revision")
                      .arg(kHealthyTriggers));
    query.addBindValue(*m_seenRevision);
    if (!query.exec() || !query.next())
        return FeedAnswer::Unknown;
    if (query.value(0).toInt() < kFeedTriggerCount) {
        m_feed = false;
        return FeedAnswer::Unknown;
    }
    if (query.value(1).toLongLong() > *m_seenRevision)
        return FeedAnswer::Unknown;
    qint64 last = *m_seenRevision;
    do {
        if (query.value(2).isNull())
            break; // no row after the point
        last = query.value(2).toLongLong();
        if (query.value(5).toLongLong() == m_backendPid)
            continue;
        if (!changes->take(query.value(4).toString(), query.value(3).toString()))
            return FeedAnswer::Unknown;
    } while (query.next());
    m_seenRevision = last;
    changes->clients.removeDuplicates();
    changes->renewals.removeDuplicates();
    return changes->clients.isEmpty() && changes->renewals.isEmpty() && !changes->apiKey ? FeedAnswer::Nothing
                                                                                         : FeedAnswer::Some;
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
