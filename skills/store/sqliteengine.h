#ifndef SKILLS_SQLITEENGINE_H
#define SKILLS_SQLITEENGINE_H

#include "skills/store/sqlitechangefeed.h"
#include "skills/store/sqlitestatements.h"
#include "skills/store/storeengine.h"

#include <QElapsedTimer>

#include <optional>

class QTimer;
struct sqlite3;

namespace skills {

/*! \brief The store in a SQLite file.
 *
 * Makes the file and its directory owner-only (group read/write in a team
 * directory), keeps an owner-only file in write-ahead-log mode and one that
 * others may open in rollback-journal mode, opens a file this program may
 * not write read-only and without schema work, waits out other
 * programs' locks in short polls, and tells other programs' changes apart
 * from its own by the file's change feed (SqliteChangeFeed). It reads the
 * clients straight through SQLite's C API on the driver's connection,
 * without the driver's per-value conversions; those statements stay
 * prepared while the connection is open (SqliteStatements).
 */
class SqliteEngine : public StoreEngine
{
    Q_OBJECT

public:
    explicit SqliteEngine(const QString &connectionName);
    ~SqliteEngine() override;

    bool beginWrite(QString *error) override;
    bool lockClient(const QString &clientName, QString *error) override;
    QString upsert(const QString &table, const QStringList &columns, const QStringList &keys) const override;
    std::optional<bool> hasTable(const QString &table, QString *sqlError) const override;
    std::optional<QStringList> columns(const QString &table) const override;
    QString keyTextType() const override;
    QString bigIntegerType() const override;

    bool readAll(QList<ClientProfile> *clients, bool *mirrors, QString *error) override;
    bool readBack(const QString &clientName, ClientProfile *client, bool *exists) override;
    FeedAnswer readChanges(Changes *changes) override;
    bool readClientNow(const QString &clientName, ClientProfile *client, bool *exists) override;
    void writeStarted() override;
    void aboutToCommit() override;
    void writeCommitted() override;
    void writeAbandoned() override;
    bool othersChanged() override;
    void watch(int msec) override;

protected:
    bool connectTo(const StoreAddress &address, QString *error) override;
    bool ensureSchema(QString *error) override;
    bool isLockWait(const QSqlError &error) const override;
    void aboutToClose() override;

private:
    enum Statement { SelectAll, SelectClient };

    /*! For a connection that may only read: whether the tables hold what
     *  the reads need, since nothing may be added. */
    bool checkReadableSchema(QString *error);
    /*! Whether \a file may be opened at all: a file that may only be read
     *  cannot be while it is in write-ahead-log mode without its log. */
    bool checkReadable(const QString &file, QString *error);
    /*! Opens the driver's connection to \a file, read-only when it must be. */
    bool openConnection(const QString &file, QString *error);
    /*! Every client in one read transaction, noting the point of the feed it
     *  belongs to. */
    bool readAllDirectly(QList<ClientProfile> *clients);
    bool readClientDirectly(const QString &name, ClientProfile *client, bool *exists);

    sqlite3 *m_connection = nullptr; // the driver's, while open
    SqliteStatements m_statements;
    SqliteChangeFeed m_feed;
    QElapsedTimer m_busyClock; // how long the current lock wait has lasted
    QTimer *m_watch;
};

} // namespace skills

#endif
