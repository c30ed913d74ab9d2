#ifndef SKILLS_SQLITESTOREFILE_H
#define SKILLS_SQLITESTOREFILE_H

#include "skills/clientprofile.h"

#include <QList>
#include <QString>

#include <memory>
#include <optional>

class QSqlDatabase;
struct sqlite3;
struct sqlite3_stmt;

namespace skills {

/*! \brief What the credential store does straight through SQLite's C API on
 *  its driver's connection: telling whether anyone changed the file, and
 *  reading rows without the driver's per-value conversions.
 *
 * Everything here is SQLite's own (data_version, triggers, UTF-8 rows); a
 * store on another database works without it and simply reads through the
 * driver. The statements stay prepared for the connection's lifetime, so the
 * object must go before the connection closes.
 */
class SqliteStoreFile
{
public:
    /*! Null when \a database is not an open SQLite connection. */
    static std::unique_ptr<SqliteStoreFile> attach(const QSqlDatabase &database);
    ~SqliteStoreFile();
    SqliteStoreFile(const SqliteStoreFile &) = delete;
    SqliteStoreFile &operator=(const SqliteStoreFile &) = delete;

    /*! Makes the one-row revision table and the triggers that move it on
     *  every change to the credentials or the API key, whoever writes. False
     *  (and revision() stays empty) when the file cannot take them, e.g. when
     *  it is read-only. */
    bool ensureRevisionCounter();

    /*! Moves whenever another connection commits anything to the file; this
     *  connection's own commits leave it as it is. */
    std::optional<qint64> dataVersion();
    /*! Moves whenever anyone changes the credentials or the API key; empty
     *  when the file has no revision counter. */
    std::optional<qint64> revision();

    /*! A read transaction, so the versions and rows read in it agree. */
    bool beginRead();
    void endRead();

    /*! Every client, built exactly as the store's load defines it. */
    bool readAll(QList<ClientProfile> *clients);
    /*! The rows stored under exactly \a name; \a exists says whether there are any. */
    bool readClient(const QString &name, ClientProfile *client, bool *exists);

private:
    explicit SqliteStoreFile(sqlite3 *connection);
    sqlite3_stmt *statement(int which);
    std::optional<qint64> singleInteger(int which);

    sqlite3 *m_connection = nullptr;
    sqlite3_stmt *m_statements[4] = {};
};

} // namespace skills

#endif
