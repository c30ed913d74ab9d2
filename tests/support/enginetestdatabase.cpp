/*
 * Prepares one empty store database per test row, SQLite or PostgreSQL. createServerDatabase()
 * makes the server database once, and reset() gives each test a fresh temporary directory.
 * emptyAddress() then yields either a SQLite file path in that directory or the server database
 * with the store's tables dropped. raw() runs statements on whatever address emptyAddress() last
 * returned, so it must come after that call.
 */
#include "tests/support/enginetestdatabase.h"

#include "tests/support/postgrestestdatabase.h"

#include <QTest>

#include <sqlite3.h>

void EngineTestDatabase::addEngineRows()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void EngineTestDatabase::createServerDatabase(const QString &name)
{
    // An empty result leaves the reason in m_noServer, and emptyAddress() then returns an empty
    // address for PostgreSQL rows.
    m_postgres = PostgresTestDatabase::create(name, &m_noServer);
}

bool EngineTestDatabase::reset()
{
    m_dir = std::make_unique<QTemporaryDir>();
    m_address.clear();
    return m_dir->isValid();
}

QString EngineTestDatabase::emptyAddress(bool postgres)
{
    if (!postgres) {
        m_address = m_dir->filePath(QStringLiteral("credentials.sqlite"));
        return m_address;
    }
    m_address.clear();
    if (m_postgres.isEmpty())
        return QString();
    // CASCADE also removes objects that depend on a dropped table, so the order of the list does
    // not matter.
    for (const char *table :
         {"credentials", "api_keys", "renewal_leases", "renewal_log", "token_receipts", "store_changes", "store_feed"})
        PostgresTestDatabase::exec(m_postgres,
                                   QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(QLatin1String(table)));
    m_address = m_postgres;
    return m_address;
}

bool EngineTestDatabase::raw(const QString &statements) const
{
    if (m_address.startsWith(QLatin1String("postgresql:")))
        return PostgresTestDatabase::exec(m_address, statements);
    // SQLite's own runner: several statements, and a trigger's body with its
    // semicolons, as the sqlite3 shell takes them.
    sqlite3 *connection = nullptr;
    // The connection opens the file that emptyAddress() named; for a SQLite row it must be called
    // first.
    bool ok = sqlite3_open(m_address.toUtf8().constData(), &connection) == SQLITE_OK;
    ok = ok && sqlite3_exec(connection, statements.toUtf8().constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(connection);
    return ok;
}
