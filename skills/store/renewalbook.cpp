/*
 * Keeps three tables on the engine's database: renewal_leases, saying who is renewing a client's
 * service now; renewal_log, holding each set's last outcome; and token_receipts, holding when a
 * set last got a new refresh token. take, release and dropLeases write lease rows, while
 * heldByAnother and leases judge them through LeaseRows. record, noteNewRefreshToken and
 * clearTemporaryFailure write the log, calling ensureTables first; that method caches its success
 * in m_tablesReady, and record clears the flag after a failed statement. Reads fetch receipts
 * first and then log rows, in chunks of named clients, and attach each set's receipt time to its
 * record.
 */
#include "skills/store/renewalbook.h"

#include "skills/common/errorout.h"
#include "skills/store/storeengine.h"

#include <QDateTime>
#include <QMetaType>
#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

#include <algorithm>
#include <limits>

namespace skills {

namespace {

// The key of every table here, used as the upsert's conflict target and as the first two columns
// of each column list, so client is always bound before service.
const QStringList kLeaseKeys = {QStringLiteral("client_name"), QStringLiteral("service_name")};

// Clients named in one statement at most; both engines take far more bound
// values, but a statement this size is already one read for a window's
// whole check.
constexpr qsizetype kClientsPerStatement = 250;

/*! The lists one statement each reads: one empty list (no condition, every
 *  set) when \a clients is null. */
QList<QStringList> chunked(const QStringList *clients)
{
    // A null list means every set: one empty chunk, for which whereClientIn(0) adds no condition.
    // An empty but non-null list gives no chunks, so nothing is read.
    if (!clients)
        return {QStringList()};
    QList<QStringList> chunks;
    // Example: 600 clients give chunks of 250, 250 and 100, and each chunk is read by its own
    // statement.
    for (qsizetype from = 0; from < clients->size(); from += kClientsPerStatement)
        chunks.append(clients->mid(from, kClientsPerStatement));
    return chunks;
}

/*! The condition naming \a count clients by bound values; none for 0. */
QString whereClientIn(qsizetype count)
{
    if (count == 0)
        return QString();
    // Example: a count of 3 gives " WHERE client_name IN (?, ?, ?)", and the caller binds the
    // chunk's names in that same order.
    QString marks = QStringLiteral("?");
    for (qsizetype index = 1; index < count; ++index)
        marks += QStringLiteral(", ?");
    return QStringLiteral(" WHERE client_name IN (%1)").arg(marks);
}

} // namespace

RenewalBook::RenewalBook(StoreEngine &engine)
    : m_engine(engine)
{ }

// Gives nothing, with error set, when the row cannot be read; false when there is no row or the
// row is the caller's own; true when LeaseRows::holds says the row keeps others out. Only an
// abandoned row is written to left, so left keeps whatever the caller put there in every other
// case.
std::optional<bool> RenewalBook::heldByAnother(const QString &client, const QString &service, const QString &holder,
                                               qint64 now, qint64 latestValid, QString *error,
                                               std::optional<LeaseRows::Row> *left)
{
    QString failure;
    const std::optional<LeaseRows::Row> row = LeaseRows(m_engine).of(client, service, &failure);
    // The failure text, not the optional, tells a read error from a missing row, because of
    // returns nothing in both cases.
    if (!failure.isEmpty()) {
        setError(error, failure);
        return std::nullopt;
    }
    if (!row || row->holder == holder)
        return false;
    if (LeaseRows::holds(*row, now, latestValid))
        return true;
    if (left && LeaseRows::abandoned(*row, now, latestValid))
        *left = row;
    return false;
}

bool RenewalBook::take(const QString &client, const QString &service, const QString &holder, qint64 expiresAt,
                       QString *error)
{
    QSqlQuery take(m_engine.database());
    // The engine's upsert replaces the set's row whoever held it, so this method does not itself
    // check for another holder; heldByAnother answers that.
    take.prepare(
        m_engine.upsert(QStringLiteral("renewal_leases"),
                        kLeaseKeys
                            + QStringList{QStringLiteral("holder"), QStringLiteral("expires_at"),
                                          QStringLiteral("program"), QStringLiteral("host"), QStringLiteral("pid")},
                        kLeaseKeys));
    // The bound values follow the column list: client, service, holder, expires_at, program, host,
    // pid.
    take.addBindValue(client);
    take.addBindValue(service);
    take.addBindValue(holder);
    take.addBindValue(expiresAt);
    // Who holds a lease, for a person wondering why a renewal waits.
    take.addBindValue(QCoreApplication::applicationName());
    take.addBindValue(QSysInfo::machineHostName());
    take.addBindValue(QCoreApplication::applicationPid());
    if (!take.exec()) {
        setError(error, tr("Failed to take renewal lease: %1").arg(m_engine.errorText(take.lastError())));
        return false;
    }
    return true;
}

bool RenewalBook::release(const QString &client, const QString &service, const QString &holder, QString *error,
                          bool *held)
{
    QSqlQuery release(m_engine.database());
    // The holder is part of the condition, so a lease that lapsed and was since taken by another
    // renewer is left alone.
    release.prepare(QStringLiteral("DELETE FROM renewal_leases "
                                   "WHERE client_name = ? AND service_name = ? AND holder = ?"));
    release.addBindValue(client);
    release.addBindValue(service);
    release.addBindValue(holder);
    if (!release.exec()) {
        setError(error, tr("Failed to release renewal lease: %1").arg(m_engine.errorText(release.lastError())));
        return false;
    }
    // A zero count means this holder no longer had the lease: it was already gone, or it belonged
    // to someone else.
    if (held)
        *held = release.numRowsAffected() > 0;
    return true;
}

bool RenewalBook::dropLeases(const QString &client, const QString &service, QString *error)
{
    QSqlQuery drop(m_engine.database());
    // An empty service removes every lease of the client, and both forms ignore the holder.
    drop.prepare(service.isEmpty()
                     ? QStringLiteral("DELETE FROM renewal_leases WHERE client_name = ?")
                     : QStringLiteral("DELETE FROM renewal_leases WHERE client_name = ? AND service_name = ?"));
    drop.addBindValue(client);
    if (!service.isEmpty())
        drop.addBindValue(service);
    if (!drop.exec()) {
        setError(error, tr("Failed to release renewal lease: %1").arg(m_engine.errorText(drop.lastError())));
        return false;
    }
    return true;
}

QList<LeaseInfo> RenewalBook::heldLeases(qint64 now, QString *error) const
{
    return leases(now, true, error);
}

QList<LeaseInfo> RenewalBook::abandonedLeases(qint64 now, QString *error) const
{
    return leases(now, false, error);
}

QList<LeaseInfo> RenewalBook::leases(qint64 now, bool held, QString *error) const
{
    // When all fails, its error is left in error and an empty list is returned, so an empty result
    // alone does not mean that no leases exist.
    QList<LeaseRows::Row> rows;
    QList<LeaseInfo> leases;
    if (!LeaseRows(m_engine).all(&rows, error))
        return leases;
    // Whatever lifetime a renewer asked for, a lease is read one way here
    // and when a renewer looks at it.
    const qint64 anyLifetime = std::numeric_limits<qint64>::max() / 4;
    // The same test picks out held leases or abandoned ones. With latestValid at a quarter of the
    // largest qint64, no readable expiry is dismissed as too far ahead.
    for (const LeaseRows::Row &row : std::as_const(rows)) {
        if (held ? LeaseRows::holds(row, now, anyLifetime) : LeaseRows::abandoned(row, now, anyLifetime))
            leases.append(row.info);
    }
    return leases;
}

// The engines make the log's tables when they open a database, since the
// change feed's triggers sit on them; a record written into a database
// opened by a role that could not create them makes them then.
bool RenewalBook::ensureTables(QString *error)
{
    // Once per book: a batch records many renewals through one.
    if (m_tablesReady)
        return true;
    QSqlQuery query(m_engine.database());
    // The key columns use the engine's key text type, so names compare the way they do in
    // credentials, byte for byte on PostgreSQL.
    const QString log = QStringLiteral("CREATE TABLE IF NOT EXISTS renewal_log ( client_name %1 NOT NULL, "
                                       "service_name %1 NOT NULL, renewed_at %2 NOT NULL, outcome TEXT NOT NULL, "
                                       "message TEXT, cause TEXT, failing_since %2, "
                                       "PRIMARY KEY(client_name, service_name))")
                            .arg(m_engine.keyTextType(), m_engine.bigIntegerType());
    const QString receipts = QStringLiteral("CREATE TABLE IF NOT EXISTS token_receipts ( client_name %1 NOT NULL, "
                                            "service_name %1 NOT NULL, received_at %2 NOT NULL, "
                                            "PRIMARY KEY(client_name, service_name))")
                                 .arg(m_engine.keyTextType(), m_engine.bigIntegerType());
    // Asked first: PostgreSQL answers an existing table with a notice that
    // libpq prints on every start.
    const std::optional<bool> hasLog = m_engine.hasTable(QStringLiteral("renewal_log"));
    const std::optional<bool> hasReceipts = m_engine.hasTable(QStringLiteral("token_receipts"));
    // A failed existence check counts as missing, so the CREATE IF NOT EXISTS still runs and
    // settles the question.
    if ((!hasLog.value_or(false) && !query.exec(log)) || (!hasReceipts.value_or(false) && !query.exec(receipts))) {
        setError(error, tr("Failed to create renewal_log table: %1").arg(m_engine.errorText(query.lastError())));
        return false;
    }
    // A log written before causes were kept lacks their columns.
    const std::optional<QStringList> columns = m_engine.columns(QStringLiteral("renewal_log"));
    if (!columns) {
        setError(error, tr("Failed to read the renewal_log table's columns"));
        return false;
    }
    const QList<QPair<QString, QString>> added{{QStringLiteral("cause"), QStringLiteral("TEXT")},
                                               {QStringLiteral("failing_since"), m_engine.bigIntegerType()}};
    // Only the columns missing from the log are added, so a log that is already current passes
    // with no ALTER.
    for (const auto &column : added) {
        if (columns->contains(column.first))
            continue;
        if (!query.exec(QStringLiteral("ALTER TABLE renewal_log ADD COLUMN %1 %2").arg(column.first, column.second))) {
            setError(error,
                     tr("Failed to upgrade the renewal_log table: %1").arg(m_engine.errorText(query.lastError())));
            return false;
        }
        // A failure logged before the failing was timed has been failing at
        // least since then; without a time it would read as over.
        if (column.first == QLatin1String("failing_since")
            && !query.exec(QStringLiteral("UPDATE renewal_log SET failing_since = renewed_at WHERE outcome <> 'ok'"))) {
            setError(error, tr("Failed to upgrade the renewal_log table: %1").arg(query.lastError().text()));
            return false;
        }
    }
    // Set only once both tables and both newer columns are in place; until then every record or
    // note tries again.
    m_tablesReady = true;
    return true;
}

bool RenewalBook::record(const QString &client, const QString &service, RenewalCause cause, const QString &message,
                         QString *error)
{
    if (!ensureTables(error))
        return false;
    // Example: a failure follows a stored failing_since of 1000 and now is 5000, so min keeps
    // 1000. With no earlier row, or a NULL there after a success, the start is 5000.
    const bool ok = cause == RenewalCause::Renewed;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // A failure after failures keeps the time the failing began: that is what
    // tells a short outage from one nobody has looked at for hours.
    qint64 failingSince = now;
    QSqlQuery previous(m_engine.database());
    previous.prepare(
        QStringLiteral("SELECT failing_since FROM renewal_log WHERE client_name = ? AND service_name = ?"));
    previous.addBindValue(client);
    previous.addBindValue(service);
    if (!previous.exec()) {
        setError(error, tr("Failed to record the renewal: %1").arg(m_engine.errorText(previous.lastError())));
        m_tablesReady = false; // a savepoint rolled back may take the tables with it
        return false;
    }
    if (previous.next() && !previous.value(0).isNull())
        failingSince = std::min(failingSince, previous.value(0).toLongLong());
    // The read is finished before the upsert runs on the same connection.
    previous.finish();

    QSqlQuery query(m_engine.database());
    query.prepare(m_engine.upsert(QStringLiteral("renewal_log"),
                                  kLeaseKeys
                                      + QStringList{QStringLiteral("renewed_at"), QStringLiteral("outcome"),
                                                    QStringLiteral("message"), QStringLiteral("cause"),
                                                    QStringLiteral("failing_since")},
                                  kLeaseKeys));
    query.addBindValue(client);
    query.addBindValue(service);
    query.addBindValue(now);
    query.addBindValue(ok ? QStringLiteral("ok") : QStringLiteral("failed"));
    query.addBindValue(message);
    query.addBindValue(RenewalCauses::key(cause));
    // A success stores a NULL failing_since, typed as LongLong so that it binds as a null of the
    // column's integer type; the next failure then starts a new period.
    query.addBindValue(ok ? QVariant(QMetaType(QMetaType::LongLong)) : QVariant(failingSince));
    if (!query.exec()) {
        setError(error, tr("Failed to record the renewal: %1").arg(m_engine.errorText(query.lastError())));
        m_tablesReady = false;
        return false;
    }
    return true;
}

QList<RenewalRecord> RenewalBook::lastRenewals(QString *error, SetTimes *receipts) const
{
    return readRenewals(nullptr, error, receipts);
}

QList<RenewalRecord> RenewalBook::lastRenewals(QString *error, const QStringList &clients, SetTimes *receipts) const
{
    // An empty list reads nothing and clears receipts. Passing a null list instead, through the
    // other overload, reads every set.
    if (clients.isEmpty()) {
        if (receipts)
            receipts->clear();
        return {};
    }
    return readRenewals(&clients, error, receipts);
}

QList<RenewalRecord> RenewalBook::readRenewals(const QStringList *clients, QString *error, SetTimes *receiptsRead) const
{
    // Read first, and handed on: the records carry each set's receipt time.
    const SetTimes receipts = readReceipts(clients, nullptr);
    if (receiptsRead)
        *receiptsRead = receipts;
    QList<RenewalRecord> records;
    QString failure;
    // The log's columns are remembered once seen; a tool that made the table
    // again without them has it asked afresh, once.
    if (!readLogRows(clients, receipts, &records, &failure)
        && (!m_engine.forgetPresence() || !readLogRows(clients, receipts, &records, &failure)))
        setError(error, tr("Failed to read renewal records: %1").arg(failure));
    return records;
}

bool RenewalBook::readLogRows(const QStringList *clients, const SetTimes &receipts, QList<RenewalRecord> *records,
                              QString *failure) const
{
    records->clear();
    // A log that does not exist yet is no error and gives no records.
    const std::optional<bool> exists = m_engine.has(QStringLiteral("renewal_log"), QString(), failure);
    if (!exists)
        return false;
    if (!*exists)
        return true;
    // failing_since stands for the newer columns: both cause and failing_since are added together
    // by ensureTables.
    const bool withCauses =
        m_engine.has(QStringLiteral("renewal_log"), QStringLiteral("failing_since")).value_or(false);
    QSqlQuery query(m_engine.database());
    query.setForwardOnly(true);
    const QString statement = withCauses ? QStringLiteral("SELECT client_name, service_name, renewed_at, outcome, "
                                                          "message, cause, failing_since FROM renewal_log")
                                         : QStringLiteral("SELECT client_name, service_name, renewed_at, outcome, "
                                                          "message FROM renewal_log");
    for (const QStringList &chunk : chunked(clients)) {
        query.prepare(statement + whereClientIn(chunk.size()));
        for (const QString &client : chunk)
            query.addBindValue(client);
        if (!query.exec()) {
            *failure = m_engine.errorText(query.lastError());
            return false;
        }
        while (query.next()) {
            RenewalRecord record;
            record.client = query.value(0).toString();
            record.service = query.value(1).toString();
            record.renewedAt = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong(), Qt::UTC);
            record.ok = query.value(3).toString() == QLatin1String("ok");
            record.message = query.value(4).toString();
            bool known = false;
            record.cause =
                withCauses ? RenewalCauses::fromKey(query.value(5).toString(), &known) : RenewalCause::Renewed;
            if (!known) {
                // Written before causes were kept, or by a program that knows
                // other ones: a failure of unknown cause is one a person looks at.
                record.cause = record.ok ? RenewalCause::Renewed : RenewalCause::NeedsReconnect;
            }
            // A log without the newer columns treats a failure as failing since its own time; a
            // success has no failing start.
            if (withCauses && !query.value(6).isNull())
                record.failingSince = QDateTime::fromMSecsSinceEpoch(query.value(6).toLongLong(), Qt::UTC);
            else if (!withCauses && !record.ok)
                record.failingSince = record.renewedAt;
            // A set with no receipt gets a default, invalid QDateTime.
            record.refreshTokenAt = receipts.value({record.client, record.service});
            records->append(record);
        }
    }
    return true;
}

// A new refresh token ends the failing period: failing_since is cleared on the set's log row
// whatever its outcome or cause.
bool RenewalBook::noteNewRefreshToken(const QString &client, const QString &service, QString *error)
{
    if (!ensureTables(error))
        return false;
    QSqlQuery query(m_engine.database());
    query.prepare(m_engine.upsert(QStringLiteral("token_receipts"),
                                  kLeaseKeys + QStringList{QStringLiteral("received_at")}, kLeaseKeys));
    query.addBindValue(client);
    query.addBindValue(service);
    query.addBindValue(QDateTime::currentMSecsSinceEpoch());
    if (!query.exec()) {
        setError(error, tr("Failed to record the new refresh token: %1").arg(m_engine.errorText(query.lastError())));
        return false;
    }
    query.prepare(QStringLiteral("UPDATE renewal_log SET failing_since = NULL "
                                 "WHERE client_name = ? AND service_name = ?"));
    query.addBindValue(client);
    query.addBindValue(service);
    if (!query.exec()) {
        setError(error, tr("Failed to record the new refresh token: %1").arg(m_engine.errorText(query.lastError())));
        return false;
    }
    return true;
}

bool RenewalBook::clearTemporaryFailure(const QString &client, const QString &service, QString *error)
{
    QString sqlError;
    const std::optional<bool> exists = m_engine.hasTable(QStringLiteral("renewal_log"), &sqlError);
    // No log means no failure to clear. ensureTables runs only when the log exists, so that the
    // cause column used below is there.
    if (exists && !*exists)
        return true;
    if (!exists || !ensureTables(error)) {
        if (!exists)
            setError(error, tr("Failed to read renewal records: %1").arg(sqlError));
        return false;
    }
    QSqlQuery query(m_engine.database());
    // Only a failure whose cause is Temporary loses its failing start; other causes keep counting
    // from theirs.
    query.prepare(QStringLiteral("UPDATE renewal_log SET failing_since = NULL "
                                 "WHERE client_name = ? AND service_name = ? AND cause = ?"));
    query.addBindValue(client);
    query.addBindValue(service);
    query.addBindValue(RenewalCauses::key(RenewalCause::Temporary));
    if (!query.exec()) {
        setError(error, tr("Failed to record the check: %1").arg(m_engine.errorText(query.lastError())));
        return false;
    }
    return true;
}

QHash<QPair<QString, QString>, QDateTime> RenewalBook::refreshTokenTimes(QString *error) const
{
    return readReceipts(nullptr, error);
}

QHash<QPair<QString, QString>, QDateTime> RenewalBook::refreshTokenTimes(QString *error,
                                                                         const QStringList &clients) const
{
    // An empty list gives an empty map without a query, unlike the overload above, which reads
    // every set.
    return clients.isEmpty() ? QHash<QPair<QString, QString>, QDateTime>() : readReceipts(&clients, error);
}

QHash<QPair<QString, QString>, QDateTime> RenewalBook::readReceipts(const QStringList *clients, QString *error) const
{
    QHash<QPair<QString, QString>, QDateTime> times;
    QString sqlError;
    // Existence comes from the engine's has, which remembers what it saw; a missing table gives an
    // empty map with no error.
    const std::optional<bool> exists = m_engine.has(QStringLiteral("token_receipts"), QString(), &sqlError);
    if (!exists) {
        setError(error, tr("Failed to read renewal records: %1").arg(sqlError));
        return times;
    }
    if (!*exists)
        return times;
    QSqlQuery query(m_engine.database());
    query.setForwardOnly(true);
    for (const QStringList &chunk : chunked(clients)) {
        query.prepare(QStringLiteral("SELECT client_name, service_name, received_at FROM token_receipts")
                      + whereClientIn(chunk.size()));
        for (const QString &client : chunk)
            query.addBindValue(client);
        // A failed read forgets the remembered presence and asks again; if the table is now gone,
        // the answer is an empty map with no error.
        if (!query.exec()) {
            // A table remembered as there may have been dropped since.
            if (m_engine.forgetPresence() && !m_engine.has(QStringLiteral("token_receipts")).value_or(true))
                return {};
            setError(error, tr("Failed to read renewal records: %1").arg(m_engine.errorText(query.lastError())));
            return times;
        }
        while (query.next())
            times.insert({query.value(0).toString(), query.value(1).toString()},
                         QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong(), Qt::UTC));
    }
    return times;
}

bool RenewalBook::forget(const QString &client, const QString &service, QString *error)
{
    // Both tables get the same delete; one that does not exist holds nothing to forget and is
    // skipped.
    for (const QString &table : {QStringLiteral("renewal_log"), QStringLiteral("token_receipts")}) {
        QString sqlError;
        const std::optional<bool> exists = m_engine.hasTable(table, &sqlError);
        if (!exists) {
            setError(error, tr("Failed to forget renewal records: %1").arg(sqlError));
            return false;
        }
        if (!*exists)
            continue; // nothing recorded
        QSqlQuery query(m_engine.database());
        // An empty service forgets every set of the client; otherwise only that one set is
        // removed.
        query.prepare(service.isEmpty()
                          ? QStringLiteral("DELETE FROM %1 WHERE client_name = ?").arg(table)
                          : QStringLiteral("DELETE FROM %1 WHERE client_name = ? AND service_name = ?").arg(table));
        query.addBindValue(client);
        if (!service.isEmpty())
            query.addBindValue(service);
        if (!query.exec()) {
            setError(error, tr("Failed to forget renewal records: %1").arg(m_engine.errorText(query.lastError())));
            return false;
        }
    }
    return true;
}

} // namespace skills
