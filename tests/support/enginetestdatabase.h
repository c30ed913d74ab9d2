#ifndef TESTS_ENGINETESTDATABASE_H
#define TESTS_ENGINETESTDATABASE_H

#include <QString>
#include <QTemporaryDir>

#include <memory>

/*! \brief The database a store test runs on, one data row per engine: a
 *  SQLite file in a temporary directory of its own, or the test server's
 *  PostgreSQL database with the store's tables dropped.
 */
class EngineTestDatabase
{
public:
    /*! Adds the "postgres" column and a row per engine. */
    static void addEngineRows();

    /*! Makes the PostgreSQL database \a name on the test server; from initTestCase(). */
    void createServerDatabase(const QString &name);
    /*! A new temporary directory and no address; from init(). False when
     *  the directory cannot be made. */
    bool reset();

    /*! The empty database of the current row's engine; empty when the row
     *  is PostgreSQL and there is no server (noServer() says why). */
    QString emptyAddress(bool postgres);
    /*! What emptyAddress() last gave. */
    QString address() const { return m_address; }
    /*! The PostgreSQL database as made, empty without a server. */
    QString serverAddress() const { return m_postgres; }
    QString noServer() const { return m_noServer; }
    /*! \a name in the temporary directory. */
    QString filePath(const QString &name) const { return m_dir->filePath(name); }
    QString directory() const { return m_dir->path(); }

    /*! Runs \a statements (on SQLite split at ';') on address(), as another
     *  tool would. */
    bool raw(const QString &statements) const;

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_postgres;
    QString m_noServer;
    QString m_address;
};

#endif
