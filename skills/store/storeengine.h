#ifndef SKILLS_STOREENGINE_H
#define SKILLS_STOREENGINE_H

#include "skills/store/clientprofile.h"
#include "skills/store/setsummary.h"
#include "skills/store/storeaddress.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QPair>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

class QSqlError;

namespace skills {

/*! \brief What the credential store needs of one database engine: the
 *  connection, the schema and its upgrade, the words for a write, and news of
 *  other programs' changes.
 *
 * The store keeps the client list and runs the transactions; everything that
 * differs between a SQLite file and a PostgreSQL server is behind this
 * interface (SqliteEngine, PostgresEngine). The statements on the
 * credentials table are the same everywhere and live here.
 */
class StoreEngine : public QObject
{
    Q_OBJECT

public:
    /*! The engine \a address calls for, to open under \a connectionName. */

    ~StoreEngine() override;

    /*! Connects and brings the tables up to date; on failure the engine is
     *  closed again and \a error says why. */
    bool open(const StoreAddress &address, QString *error);
    /*! Closes the connection and forgets it. */
    void close();
    bool isOpen() const;
    QSqlDatabase database() const { return m_database; }
    /*! The database as windows and logs name it. */
    QString location() const { return m_location; }

    /*! Starts a write transaction that holds the right to write from its
     *  start, so nobody writes between its reads and its writes. */
    virtual bool beginWrite(QString *error) = 0;
    /*! Keeps other writers of \a clientName out until the transaction ends. */
    virtual bool lockClient(const QString &clientName, QString *error) = 0;
    /*! "INSERT OR REPLACE" in this engine's words, with a placeholder per column. */
    virtual QString upsert(const QString &table, const QStringList &columns, const QStringList &keys) const = 0;
    /*! Whether \a table exists; no value when the question failed, and then
     *  \a sqlError (when given) holds the database's words. */
    virtual std::optional<bool> hasTable(const QString &table, QString *sqlError = nullptr) const = 0;
    /*! The columns of \a table; no value when the question failed. */
    virtual std::optional<QStringList> columns(const QString &table) const = 0;
    /*! hasTable() and whether the table has \a column (when given), asked
     *  of the database until the answer is yes and remembered from then on
     *  while the connection lasts: the store's tables and columns are only
     *  ever added. Readers that run after every change ask this, not
     *  hasTable(). */
    std::optional<bool> has(const QString &table, const QString &column = QString(), QString *sqlError = nullptr);
    /*! Forgets what has() found, for a statement that failed on a table
     *  made again since; false when nothing was remembered. */
    bool forgetPresence();
    /*! Column types for tables made after the schema: a key compared byte for
     *  byte, and a 64-bit integer. */
    virtual QString keyTextType() const = 0;
    virtual QString bigIntegerType() const = 0;

    /*! Every client, as loadFromFile() defines the list, and the point of
     *  the change feed it belongs to. \a mirrors says whether every later
     *  change by others will be found by readChanges() (or othersChanged()),
     *  so that the list may be kept up to date piecemeal. */
    virtual bool readAll(QList<ClientProfile> *clients, bool *mirrors, QString *error) = 0;
    /*! Inside a write transaction, after its writes and while the list
     *  mirrors the database: \a clientName as the write leaves it, for the
     *  list to take in place of a full read. False when the engine cannot
     *  keep its own changes apart from others' (no feed). */
    virtual bool readBack(const QString &clientName, ClientProfile *client, bool *exists) = 0;

    /*! What other programs changed since the list was read, as the feed
     *  tells it. A name may appear in both lists. */
    struct Changes
    {
        QStringList clients;  // rows added, changed or removed
        QStringList renewals; // renewal records or token receipts changed
        bool apiKey = false;

        /*! Notes one feed row of \a kind about \a client; false for a kind
         *  this program does not know (written by a newer one). */
        bool take(const QString &kind, const QString &client);
    };
    enum class FeedAnswer {
        Nothing, // no change of anything the store holds
        Some,    // \a changes says what; the list's point moved past them
        Unknown, // the feed cannot account for what happened: read everything
    };
    /*! Others' changes after the point of the feed the list belongs to,
     *  without this connection's own, in the order they were made. Unknown
     *  when the feed was pruned past that point, is missing or damaged, or
     *  something changed the tables without it. */
    virtual FeedAnswer readChanges(Changes *changes) = 0;
    /*! \a clientName's rows now, outside a write. */
    virtual bool readClientNow(const QString &clientName, ClientProfile *client, bool *exists);

    /*! Around every write transaction of this connection, so that the feed
     *  rows it makes are known as its own: after it began, inside it after
     *  its writes, and after its commit or rollback. */
    virtual void writeStarted() { }
    virtual void aboutToCommit() { }
    virtual void writeCommitted() { }
    virtual void writeAbandoned() { }

    /*! Whether another program may have changed something since the list
     *  was last brought up to date; for engines that must ask. Those that
     *  are told say false. */
    virtual bool othersChanged() { return false; }
    /*! Whether another program is known to have changed something that was
     *  not taken in yet, without asking the database. */
    virtual bool othersKnownToHaveChanged() { return othersChanged(); }
    /*! Emit changed() for other programs' changes, looking every \a msec
     *  where the engine must ask; 0 stops. */
    virtual void watch(int msec) = 0;

    /*! How many revisions and for how long the feed keeps changes at least. */
    static constexpr int kFeedKeptRevisions = 2000;
    static constexpr int kFeedKeptSeconds = 600;

    /*! The rows stored under exactly \a clientName, read through the driver. */
    bool readClient(const QString &clientName, ClientProfile *client, bool *exists, QString *error);
    /*! Replaces every row of \a clientName with one per set of \a services. */
    bool writeClient(const QString &clientName, const QMap<QString, ServiceCredential> &services, QString *error);
    /*! Every stored set, without its secrets or tokens, in the order of the
     *  client list (exact names, then services). */
    QList<SetSummary> readSetSummaries(QString *error) const;

    /*! The database's words for \a error. When it is a wait for another
     *  session's lock that ran out, they are also kept as lockWait(). */
    QString errorText(const QSqlError &error) const;
    /*! The database's words for the last failure that was a lock wait running
     *  out, since forgetLockWait(); empty when there was none. */
    QString lockWait() const { return m_lockWait; }
    void forgetLockWait() { m_lockWait.clear(); }

Q_SIGNALS:
    /*! Another program may have changed the clients, their renewal
     *  records or the API key: readChanges() tells what. */
    void changed();

protected:
    explicit StoreEngine(const QString &connectionName);

    /*! Makes and opens the connection (m_database, m_location). */
    virtual bool connectTo(const StoreAddress &address, QString *error) = 0;
    virtual bool ensureSchema(QString *error) = 0;
    /*! Before the connection closes. */
    virtual void aboutToClose() { }

    /*! Every client read through the driver. */
    bool readAllThroughDriver(QList<ClientProfile> *clients, QString *error);
    /*! Whether \a error says a wait for another session's lock (or a
     *  statement bounded for that reason) ran out. */
    virtual bool isLockWait(const QSqlError &error) const = 0;

    /*! Adds the field columns an older credentials table lacks. */
    bool addMissingColumns(QString *error);
    /*! Adds the holder columns an older renewal_leases table lacks. */
    bool addMissingLeaseColumns(QString *error);
    /*! Adds each of \a wanted (name, type) that \a table lacks. */
    bool addColumns(const QString &table, const QList<QPair<QString, QString>> &wanted, QString *error);

    QString m_connectionName;
    QSqlDatabase m_database;
    QString m_location;
    // The connection may only read: schema work was skipped, every write fails.
    bool m_readOnly = false;

private:
    mutable QString m_lockWait;
    QSet<QString> m_present; // "table" and "table.column" found so far
};

} // namespace skills

#endif
