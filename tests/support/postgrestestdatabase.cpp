/*
 * Gives a test its own PostgreSQL database. create() reads the server address from the environment
 * and connects to the database that address names. It drops and recreates a database derived from
 * the test's name, then returns the address rewritten to point at it. exec() runs one statement at
 * any address, and both go through run(), which opens a short-lived connection per call.
 */
#include "tests/support/postgrestestdatabase.h"

#include "skills/store/storeaddress.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace {

bool run(const skills::StoreAddress &address, const QStringList &statements, QString *error)
{
    // A fresh connection name per call keeps calls from colliding in QSqlDatabase's registry of
    // named connections. The inner block destroys the handle before removeDatabase(), so the
    // connection is no longer in use when it is removed.
    const QString name = QStringLiteral("test-admin-") + QUuid::createUuid().toString(QUuid::WithoutBraces);
    bool ok = true;
    {
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), name);
        database.setDatabaseName(address.database);
        database.setHostName(address.host);
        if (address.port >= 0)
            database.setPort(address.port);
        database.setUserName(address.user);
        if (!database.open()) {
            ok = false;
            if (error)
                *error = database.lastError().text();
        }
        for (const QString &statement : statements) {
            QSqlQuery query(database);
            // After the first failure later statements are skipped, so error keeps the first
            // message.
            if (ok && !query.exec(statement)) {
                ok = false;
                if (error)
                    *error = query.lastError().text();
            }
        }
        database.close();
    }
    QSqlDatabase::removeDatabase(name);
    return ok;
}

} // namespace

QString PostgresTestDatabase::create(const QString &name, QString *why)
{
    const QString server = qEnvironmentVariable("TALLYFORGE_TEST_POSTGRES");
    if (server.isEmpty()) {
        *why = QStringLiteral("no PostgreSQL test server (TALLYFORGE_TEST_POSTGRES is not set)");
        return QString();
    }
    skills::StoreAddress address;
    if (!skills::StoreAddress::parse(server, &address, why))
        return QString();
    // Lower-cased and prefixed, so a name StoreTest becomes tf_storetest. WITH (FORCE) ends other
    // sessions on the old database so the drop can go through.
    const QString database = QStringLiteral("tf_") + name.toLower();
    if (!run(address,
             {QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(database),
              QStringLiteral("CREATE DATABASE %1").arg(database)},
             why))
        return QString();
    address.database = database;
    return address.displayText();
}

bool PostgresTestDatabase::exec(const QString &uri, const QString &statement, QString *error)
{
    skills::StoreAddress address;
    QString parseError;
    if (!skills::StoreAddress::parse(uri, &address, error ? error : &parseError))
        return false;
    return run(address, {statement}, error);
}
