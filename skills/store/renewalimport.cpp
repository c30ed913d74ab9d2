/*
 * Writes imported renewal records into the store's renewal log and token receipts, one set at a
 * time, inside whatever transaction the caller holds. put() first makes sure the log's tables and
 * columns exist through a RenewalBook, then hands each record to putOne(). For each set, putOne()
 * deletes the set's existing rows in both tables, then inserts a last renewal only when renewedAt
 * is valid and a receipt only when refreshTokenAt is. Times are stored as milliseconds since the
 * epoch.
 */
#include "skills/store/renewalimport.h"

#include "skills/common/errorout.h"
#include "skills/store/renewalbook.h"
#include "skills/store/storeengine.h"

#include <QMetaType>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace skills {

namespace {

// Both the first columns of each upsert and its conflict keys, so a set has at most one row per
// table.
const QStringList kSetKeys = {QStringLiteral("client_name"), QStringLiteral("service_name")};

QVariant millisecondsOrNull(const QDateTime &when)
{
    // An invalid time becomes a NULL typed as a 64-bit integer, so a record that never failed
    // stores no failing_since.
    return when.isValid() ? QVariant(when.toMSecsSinceEpoch()) : QVariant(QMetaType(QMetaType::LongLong));
}

} // namespace

RenewalImport::RenewalImport(StoreEngine &engine)
    : m_engine(engine)
{ }

bool RenewalImport::put(const QList<RenewalRecord> &records, QString *error)
{
    // An empty list succeeds without touching the tables.
    if (records.isEmpty())
        return true;
    RenewalBook book(m_engine);
    if (!book.ensureTables(error))
        return false;
    // Stops at the first failing record; records already written stay in the caller's transaction
    // for it to roll back.
    for (const RenewalRecord &record : records) {
        if (!putOne(record, error))
            return false;
    }
    return true;
}

bool RenewalImport::putOne(const RenewalRecord &record, QString *error)
{
    QSqlQuery query(m_engine.database());
    // Reads the query's last error, so it must run right after the exec that failed.
    const auto failed = [&] {
        setError(error,
                 tr("Failed to write the renewal records of %1 %2: %3")
                     .arg(record.client, record.service, m_engine.errorText(query.lastError())));
        return false;
    };
    // What the set's write noted goes first: a set the other store had no
    // record of has none here either.
    for (const QString &table : {QStringLiteral("renewal_log"), QStringLiteral("token_receipts")}) {
        query.prepare(QStringLiteral("DELETE FROM %1 WHERE client_name = ? AND service_name = ?").arg(table));
        query.addBindValue(record.client);
        query.addBindValue(record.service);
        if (!query.exec())
            return failed();
    }
    if (record.renewedAt.isValid()) {
        query.prepare(m_engine.upsert(QStringLiteral("renewal_log"),
                                      kSetKeys
                                          + QStringList{QStringLiteral("renewed_at"), QStringLiteral("outcome"),
                                                        QStringLiteral("message"), QStringLiteral("cause"),
                                                        QStringLiteral("failing_since")},
                                      kSetKeys));
        query.addBindValue(record.client);
        query.addBindValue(record.service);
        query.addBindValue(record.renewedAt.toMSecsSinceEpoch());
        query.addBindValue(record.ok ? QStringLiteral("ok") : QStringLiteral("failed"));
        query.addBindValue(record.message);
        // The cause is stored as its enum key name.
        query.addBindValue(RenewalCauses::key(record.cause));
        query.addBindValue(millisecondsOrNull(record.failingSince));
        if (!query.exec())
            return failed();
    }
    // Independent of renewedAt: a set can get a receipt with no last renewal.
    if (record.refreshTokenAt.isValid()) {
        query.prepare(m_engine.upsert(QStringLiteral("token_receipts"),
                                      kSetKeys + QStringList{QStringLiteral("received_at")}, kSetKeys));
        query.addBindValue(record.client);
        query.addBindValue(record.service);
        query.addBindValue(record.refreshTokenAt.toMSecsSinceEpoch());
        if (!query.exec())
            return failed();
    }
    return true;
}

} // namespace skills
