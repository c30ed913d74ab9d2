#ifndef SKILLS_SQLITEENGINE_H
#define SKILLS_SQLITEENGINE_H

#include "skills/store/storeengine.h"

#include <QElapsedTimer>

#include <optional>

class QTimer;
struct sqlite3;
struct sqlite3_stmt;

namespace skills {

/*! \brief The store in a SQLite file.
 *
 * Makes the file and its directory owner-only (group read/write in a team
 * directory), keeps an owner-only file in write-ahead-log mode and one that
 * others may open in rollback-journal mode, opens a file this program may
 * not write read-only and without schema work, waits out other
 * programs' locks in short polls, and tells other programs' changes apart
 * from its own by SQLite's data_version and the change feed: triggers move a
 * revision counter and record the client changed on every change of the
 * clients, their renewal records or the API key; leases move a counter of
 * their own. It reads the clients
 * straight through SQLite's C API on the driver's connection, without the
 * driver's per-value conversions; those statements stay prepared while the
 * connection is open.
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
    enum Statement { DataVersion, Revision, SelectAll, SelectClient, LeaseRevision, FeedAfter, StatementCount };

    /*! For a connection that may only read: whether the tables hold what
     *  the reads need, since nothing may be added. */
    bool checkReadableSchema(QString *error);
    /*! Whether the file holds the feed's tables and every trigger that
     *  fills it. */
    bool hasFeed();
    /*! Makes the revision counter, the feed and their triggers unless they
     *  are there. False when the file has none and cannot take them, e.g.
     *  when it is read-only. */
    bool ensureFeed();
    /*! Moves whenever another connection commits anything to the file; this
     *  connection's own commits leave it as it is. */
    std::optional<qint64> dataVersion();
    /*! Moves whenever anyone changes the clients or the API key; empty when
     *  the file has no revision counter. */
    std::optional<qint64> revision();
    std::optional<qint64> singleInteger(Statement which);
    sqlite3_stmt *statement(Statement which);
    /*! Every client in one read transaction, noting the versions it belongs to. */
    bool readAllDirectly(QList<ClientProfile> *clients);
    bool readClientDirectly(const QString &name, ClientProfile *client, bool *exists);

    sqlite3 *m_connection = nullptr; // the driver's, while open
    sqlite3_stmt *m_statements[StatementCount] = {};
    QElapsedTimer m_busyClock; // how long the current lock wait has lasted
    QTimer *m_watch;
    bool m_feed = false; // the file has the feed and all its triggers
    // What the file looked like when the store's list last mirrored it; the
    // revision is the feed's point the list belongs to.
    std::optional<qint64> m_seenVersion;
    std::optional<qint64> m_seenRevision;
    std::optional<qint64> m_seenLeases;
    // Revisions (after, through] this connection's writes made past the
    // list's point while others' changes before them were still unread.
    QList<QPair<qint64, qint64>> m_ownRevisions;
    std::optional<qint64> m_writeStart; // the revision the own write began at
    std::optional<qint64> m_writeEnd;   // and the one it ends at
};

} // namespace skills

#endif
