/*
 * Keeps the single API key as row id 1 of api_keys. set() checks and trims the key and upserts it
 * with the time it was stored, get() reads it back directly, and clear() deletes the row. set()
 * and clear() each go through write(), in a WriteTransaction of their own.
 */
#include "skills/store/apikeyrow.h"

#include "skills/common/errorout.h"
#include "skills/store/storeengine.h"
#include "skills/store/writetransaction.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace skills {

ApiKeyRow::ApiKeyRow(StoreEngine &engine)
    : m_engine(engine)
{ }

bool ApiKeyRow::set(const QString &apiKey, const QString &prefix, QString *error)
{
    const QString key = apiKey.trimmed();
    if (key.isEmpty()) {
        setError(error, tr("API key cannot be empty"));
        return false;
    }
    // The prefix is checked case-sensitively against apiKey as passed, before trimming.
    if (!apiKey.startsWith(prefix, Qt::CaseSensitive)) {
        setError(error, tr("API key format is invalid: the key must start with \"%1\"").arg(prefix));
        return false;
    }
    const QString upsert = m_engine.upsert(
        QStringLiteral("api_keys"), {QStringLiteral("id"), QStringLiteral("api_key"), QStringLiteral("created_at")},
        {QStringLiteral("id")});
    // Whether a row changed does not matter to set().
    bool changed = false;
    return write(upsert, {1, key, QDateTime::currentSecsSinceEpoch()}, tr("Failed to store API key: %1"), &changed,
                 error);
}

QString ApiKeyRow::get(QString *error) const
{
    QSqlQuery query(m_engine.database());
    if (!query.exec(QStringLiteral("SELECT api_key FROM api_keys WHERE id = 1"))) {
        setError(error, tr("Failed to retrieve API key: %1").arg(query.lastError().text()));
        return QString();
    }
    // No row gives an empty string with no error set here, unlike a failed query.
    return query.next() ? query.value(0).toString() : QString();
}

bool ApiKeyRow::clear(bool *removed, QString *error)
{
    return write(QStringLiteral("DELETE FROM api_keys WHERE id = 1"), {}, tr("Failed to clear API key: %1"), removed,
                 error);
}

bool ApiKeyRow::write(const QString &statement, const QVariantList &values, const QString &failure, bool *changed,
                      QString *error)
{
    return WriteTransaction(m_engine).run(
        {},
        [&] {
            QSqlQuery query(m_engine.database());
            bool ok = false;
            // Statements without values run directly; with values, the values are bound to the ?
            // placeholders in order.
            if (values.isEmpty()) {
                ok = query.exec(statement);
            } else {
                query.prepare(statement);
                for (const QVariant &value : values)
                    query.addBindValue(value);
                ok = query.exec();
            }
            if (!ok) {
                setError(error, failure.arg(query.lastError().text()));
                return false;
            }
            *changed = query.numRowsAffected() > 0;
            return true;
        },
        error);
}

} // namespace skills
