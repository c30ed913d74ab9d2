/*
 * Keeps, in the store's database, the renewal leases that admit one renewer at a time per client
 * and service, and a log of each set's last renewal outcome. Lease rows are keyed by client and
 * service name and hold the holder's name and an expiry in milliseconds since the epoch. take()
 * overwrites whatever row exists, so asking whether another holder has it is left to
 * heldByAnother(), and release() deletes only the named holder's row. The log table is made on the
 * first record(); lastRenewals() and forget() treat its absence as nothing recorded.
 */
#include "skills/renewalbook.h"

#include "skills/storeengine.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace skills {

namespace {

// A null error pointer drops the message; the false or empty result still signals the failure.
void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

// Both tables are keyed by these two columns, and the upserts use them as the conflict key, so
// each client and service has at most one lease row and one log row.
const QStringList kLeaseKeys = {QStringLiteral("client_name"), QStringLiteral("service_name")};

} // namespace

RenewalBook::RenewalBook(StoreEngine &engine)
    : m_engine(engine)
{
}

std::optional<bool> RenewalBook::heldByAnother(const QString &client, const QString &service, const QString &holder,
                                               qint64 now, QString *error)
{
    QSqlQuery held(m_engine.database());
    held.prepare(QStringLiteral("SELECT holder, expires_at FROM renewal_leases "
                                "WHERE client_name = ? AND service_name = ?"));
    held.addBindValue(client);
    held.addBindValue(service);
    if (!held.exec()) {
        setError(error, tr("Failed to read renewal lease: %1").arg(held.lastError().text()));
        // nullopt keeps a failed read apart from "not held", so a read error is never taken for a
        // free lease.
        return std::nullopt;
    }
    // Held by another only when a row exists, names a different holder and expires strictly after
    // now: with expires_at 1000 and now 1000 the lease counts as lapsed and free, and one's own
    // lease never blocks.
    return held.next() && held.value(0).toString() != holder && held.value(1).toLongLong() > now;
}

bool RenewalBook::take(const QString &client, const QString &service, const QString &holder, qint64 expiresAt,
                       QString *error)
{
    QSqlQuery take(m_engine.database());
    // Replaces holder and expiry for the pair whatever holder the row had, so taking over a lapsed
    // lease needs no delete first.
    take.prepare(m_engine.upsert(QStringLiteral("renewal_leases"),
                                 kLeaseKeys + QStringList{QStringLiteral("holder"), QStringLiteral("expires_at")},
                                 kLeaseKeys));
    take.addBindValue(client);
    take.addBindValue(service);
    take.addBindValue(holder);
    take.addBindValue(expiresAt);
    if (!take.exec()) {
        setError(error, tr("Failed to take renewal lease: %1").arg(take.lastError().text()));
        return false;
    }
    return true;
}

bool RenewalBook::release(const QString &client, const QString &service, const QString &holder, QString *error)
{
    QSqlQuery release(m_engine.database());
    // Matching the holder leaves alone a lease another holder has taken over since; a delete that
    // matches no row still returns true.
    release.prepare(QStringLiteral("DELETE FROM renewal_leases "
                                   "WHERE client_name = ? AND service_name = ? AND holder = ?"));
    release.addBindValue(client);
    release.addBindValue(service);
    release.addBindValue(holder);
    if (!release.exec()) {
        setError(error, tr("Failed to release renewal lease: %1").arg(release.lastError().text()));
        return false;
    }
    return true;
}

// The renewal log is made on first use rather than with the other tables:
// programs that never renew leave the file's layout as it was.
bool RenewalBook::record(const QString &client, const QString &service, bool ok, const QString &message,
                         QString *error)
{
    QSqlQuery query(m_engine.database());
    const QString create = QStringLiteral("CREATE TABLE IF NOT EXISTS renewal_log ( client_name %1 NOT NULL, "
                                          "service_name %1 NOT NULL, renewed_at %2 NOT NULL, outcome TEXT NOT NULL, "
                                          "message TEXT, PRIMARY KEY(client_name, service_name))")
                               .arg(m_engine.keyTextType(), m_engine.bigIntegerType());
    // Runs on every call; IF NOT EXISTS makes it a no-op once the table is there.
    if (!query.exec(create)) {
        setError(error, tr("Failed to create renewal_log table: %1").arg(query.lastError().text()));
        return false;
    }
    query.prepare(m_engine.upsert(QStringLiteral("renewal_log"),
                                  kLeaseKeys + QStringList{QStringLiteral("renewed_at"), QStringLiteral("outcome"),
                                                           QStringLiteral("message")},
                                  kLeaseKeys));
    query.addBindValue(client);
    query.addBindValue(service);
    // The time stored is when the outcome is recorded, in milliseconds since the epoch, not when
    // the renewal began.
    query.addBindValue(QDateTime::currentMSecsSinceEpoch());
    query.addBindValue(ok ? QStringLiteral("ok") : QStringLiteral("failed"));
    query.addBindValue(message);
    if (!query.exec()) {
        setError(error, tr("Failed to record the renewal: %1").arg(query.lastError().text()));
        return false;
    }
    return true;
}

QList<CredentialStore::RenewalRecord> RenewalBook::lastRenewals(QString *error) const
{
    QList<CredentialStore::RenewalRecord> records;
    QString sqlError;
    // nullopt means the check itself failed; false means nothing was ever recorded, which yields
    // an empty list with no error.
    const std::optional<bool> exists = m_engine.hasTable(QStringLiteral("renewal_log"), &sqlError);
    if (!exists) {
        setError(error, tr("Failed to read renewal records: %1").arg(sqlError));
        return records;
    }
    if (!*exists)
        return records;
    QSqlQuery query(m_engine.database());
    query.setForwardOnly(true);
    if (!query.exec(QStringLiteral("SELECT client_name, service_name, renewed_at, outcome, message "
                                   "FROM renewal_log"))) {
        setError(error, tr("Failed to read renewal records: %1").arg(query.lastError().text()));
        return records;
    }
    while (query.next()) {
        CredentialStore::RenewalRecord record;
        record.client = query.value(0).toString();
        record.service = query.value(1).toString();
        // Read back as UTC from the milliseconds record() stored.
        record.renewedAt = QDateTime::fromMSecsSinceEpoch(query.value(2).toLongLong(), Qt::UTC);
        record.ok = query.value(3).toString() == QLatin1String("ok");
        record.message = query.value(4).toString();
        records.append(record);
    }
    return records;
}

bool RenewalBook::forget(const QString &client, const QString &service, QString *error)
{
    QString readError;
    // An empty list with no error covers both a missing table and an empty one, so no DELETE is
    // run against a table that may not exist.
    if (lastRenewals(&readError).isEmpty() && readError.isEmpty())
        return true; // nothing recorded, maybe not even the table
    QSqlQuery query(m_engine.database());
    // An empty service name forgets every record of the client.
    query.prepare(service.isEmpty()
                      ? QStringLiteral("DELETE FROM renewal_log WHERE client_name = ?")
                      : QStringLiteral("DELETE FROM renewal_log WHERE client_name = ? AND service_name = ?"));
    query.addBindValue(client);
    if (!service.isEmpty())
        query.addBindValue(service);
    if (!query.exec()) {
        setError(error, tr("Failed to forget renewal records: %1").arg(query.lastError().text()));
        return false;
    }
    return true;
}

} // namespace skills
