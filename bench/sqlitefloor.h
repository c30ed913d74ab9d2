#ifndef BENCH_SQLITEFLOOR_H
#define BENCH_SQLITEFLOOR_H

#include <QString>

#include <string>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace bench {

/*! One row of the credentials table as plain bytes. */
struct FloorRow
{
    std::string clientName;
    std::string serviceName;
    std::string fields[13];
};

/*! \brief The least work the store's reads and writes could cost: the same
 *  statements run straight through SQLite's C API into plain structs.
 *
 * The benchmarks set each store operation against this floor. */
class SqliteFloor
{
public:
    SqliteFloor() = default;
    ~SqliteFloor();
    SqliteFloor(const SqliteFloor &) = delete;
    SqliteFloor &operator=(const SqliteFloor &) = delete;

    bool open(const QString &path);
    void close();

    /*! The store's full SELECT, every row read into \a rows. */
    bool readAll(std::vector<FloorRow> &rows);

    /*! DELETE and INSERTs of one client in one transaction. */
    bool replaceClient(const std::vector<FloorRow> &clientRows);

    /*! The client's rows read inside an immediate transaction, the given sets
     *  put over them and the result written back. */
    bool mergeClient(const std::vector<FloorRow> &incoming);

    /*! PRAGMA data_version; -1 on failure. */
    qint64 dataVersion();

    QString lastError() const;

private:
    bool exec(const char *sql);
    bool writeRows(const std::string &clientName, const std::vector<const FloorRow *> &rows);

    sqlite3 *m_db = nullptr;
    sqlite3_stmt *m_dataVersion = nullptr;
};

} // namespace bench

#endif
