/*
 * Reads renewal-lease rows through the engine's database and judges whether each one still binds.
 * rowFrom() turns a query row into a Row and marks its expiry readable only when the value parses
 * as an in-range millisecond count. of() fetches one set's row and all() fetches every row, and
 * all() also copes with tables that lack the holder columns. holds() and abandoned() weigh a row
 * against a current time and a latest valid expiry, using holderGone() to drop leases whose
 * process is known dead on this host.
 */
#include "skills/store/leaserows.h"

#include "skills/common/errorout.h"
#include "skills/store/storeengine.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QSysInfo>
#include <QVariant>

#include <cerrno>
#include <limits>
#include <signal.h>

namespace skills {

namespace {

// Older files lack the holder's columns; the lease still counts.
QString selectFrom(bool withHolder)
{
    return withHolder ? QStringLiteral("SELECT client_name, service_name, holder, expires_at, program, host, pid "
                                       "FROM renewal_leases")
                      : QStringLiteral("SELECT client_name, service_name, holder, expires_at FROM renewal_leases");
}

LeaseRows::Row rowFrom(const QSqlQuery &query, bool withHolder)
{
    LeaseRows::Row row;
    row.info.client = query.value(0).toString();
    row.info.service = query.value(1).toString();
    row.holder = query.value(2).toString();
    // Another program may write any value here: text, a real, the largest
    // integer. Only a plain count of milliseconds in range is an expiry.
    const QVariant expiry = query.value(3);
    bool whole = false;
    const qlonglong ms = expiry.toString().toLongLong(&whole);
    // Example: "90000" parses whole and counts; "12.5", "-3", "abc" or a value at half of qint64's
    // maximum or above leaves readable false and expiresAt invalid.
    row.readable = whole && ms > 0 && ms < std::numeric_limits<qint64>::max() / 2;
    row.info.expiresAt = row.readable ? QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC) : QDateTime();
    if (withHolder) {
        row.info.program = query.value(4).toString();
        row.info.host = query.value(5).toString();
        row.info.pid = query.value(6).toLongLong();
    }
    return row;
}

} // namespace

LeaseRows::LeaseRows(StoreEngine &engine)
    : m_engine(engine)
{ }

std::optional<LeaseRows::Row> LeaseRows::of(const QString &client, const QString &service, QString *error) const
{
    QSqlQuery query(m_engine.database());
    query.prepare(selectFrom(true) + QStringLiteral(" WHERE client_name = ? AND service_name = ?"));
    query.addBindValue(client);
    query.addBindValue(service);
    if (!query.exec()) {
        setError(error, tr("Failed to read renewal lease: %1").arg(m_engine.errorText(query.lastError())));
        return std::nullopt;
    }
    // No row for the set returns nullopt and leaves error untouched, unlike a failed query.
    if (!query.next())
        return std::nullopt;
    return rowFrom(query, true);
}

bool LeaseRows::all(QList<Row> *rows, QString *error) const
{
    rows->clear();
    // A file only read may predate the holder columns (or the table).
    const std::optional<QStringList> columns = m_engine.columns(QStringLiteral("renewal_leases"));
    if (!columns) {
        setError(error, tr("Failed to read renewal leases"));
        return false;
    }
    // An empty column list means no such table, which is read as no leases rather than a failure.
    if (columns->isEmpty())
        return true;
    // The pid column stands for all three holder columns; without it only four columns are
    // selected, and program, host and pid stay empty or zero.
    const bool withHolder = columns->contains(QStringLiteral("pid"));
    QSqlQuery query(m_engine.database());
    query.setForwardOnly(true);
    if (!query.exec(selectFrom(withHolder) + QStringLiteral(" ORDER BY client_name, service_name"))) {
        setError(error, tr("Failed to read renewal leases: %1").arg(m_engine.errorText(query.lastError())));
        return false;
    }
    while (query.next())
        rows->append(rowFrom(query, withHolder));
    return true;
}

bool LeaseRows::holderGone(const LeaseInfo &info)
{
    // Only a lease recorded on this host with a pid that fits pid_t can be checked, so every other
    // lease keeps its holder as alive.
    if (info.pid <= 0 || info.pid > std::numeric_limits<pid_t>::max() || info.host.isEmpty()
        || info.host != QSysInfo::machineHostName())
        return false;
    // Signal 0 only probes: ESRCH means no such process, while any other failure (EPERM, say)
    // means the process exists, so the holder still counts.
    return ::kill(pid_t(info.pid), 0) != 0 && errno == ESRCH;
}

bool LeaseRows::holds(const Row &row, qint64 now, qint64 latestValid)
{
    if (!row.readable)
        return false;
    const qint64 expiresAt = row.info.expiresAt.toMSecsSinceEpoch();
    // The lease binds only while its expiry is after now and no later than latestValid, and while
    // its holder is not known to be dead.
    return expiresAt > now && expiresAt <= latestValid && !holderGone(row.info);
}

bool LeaseRows::abandoned(const Row &row, qint64 now, qint64 latestValid)
{
    // An expiry beyond latestValid marks a lease never validly granted, not an abandoned one, and
    // an unreadable row is neither.
    if (!row.readable || row.info.expiresAt.toMSecsSinceEpoch() > latestValid)
        return false;
    // So a readable lease that has lapsed, or whose holder has died, counts as abandoned.
    return !holds(row, now, latestValid);
}

QString LeaseRows::abandonedText(const Row &row)
{
    const QString who = row.info.program.isEmpty()
        ? tr("a renewer that did not say which")
        : tr("%1 on %2 (pid %3)").arg(row.info.program, row.info.host).arg(row.info.pid);
    return tr("the renewal by %1 ended without storing what it came to: its request may have gone out, and the "
              "service may have renewed the token")
        .arg(who);
}

} // namespace skills
