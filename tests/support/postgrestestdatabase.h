#ifndef TESTS_POSTGRESTESTDATABASE_H
#define TESTS_POSTGRESTESTDATABASE_H

#include <QString>

/*! \brief A database of its own for one test on the throw-away PostgreSQL
 *  server that the test command starts (TALLYFORGE_TEST_POSTGRES names it).
 */
class PostgresTestDatabase
{
public:
    /*! Drops and creates the database \a name on the test server and returns
     *  its URI; empty, with the reason in \a why, when there is no server. */
    static QString create(const QString &name, QString *why);
    /*! Runs one statement on the database at \a uri; false with the server's words. */
    static bool exec(const QString &uri, const QString &statement, QString *error = nullptr);
};

#endif
