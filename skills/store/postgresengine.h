#ifndef SKILLS_POSTGRESENGINE_H
#define SKILLS_POSTGRESENGINE_H

#include "skills/store/storeengine.h"

class QTimer;

namespace skills {

/*! \brief The store on a PostgreSQL server, for a team on several machines.
 *
 * Keys compare byte for byte (COLLATE "C") as on SQLite; each write locks the
 * clients it touches with an advisory lock; triggers record every change of
 * the clients, their renewal records or the API key in the change feed and
 * announce it (NOTIFY), whoever writes, and the engine passes other
 * connections' announcements on as changed().
 */
class PostgresEngine : public StoreEngine
{
    Q_OBJECT

public:
    explicit PostgresEngine(const QString &connectionName);
    ~PostgresEngine() override;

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
    void aboutToCommit() override;
    bool othersChanged() override;
    bool othersKnownToHaveChanged() override { return m_announced; }
    void watch(int msec) override;

protected:
    bool connectTo(const StoreAddress &address, QString *error) override;
    bool ensureSchema(QString *error) override;
    bool isLockWait(const QSqlError &error) const override;

private:
    /*! Creates \a table with \a create unless it exists. */
    bool ensureTable(const QString &table, const QString &create, const char *message, QString *error);
    bool ensureTriggers(QString *error);
    /*! Makes the change feed and its triggers unless they are there and
     *  enabled; false when they are not and this role cannot make them. */
    bool ensureFeed();
    /*! Whether the feed's triggers are still there, enabled; announces a
     *  change when they went away, since nothing else would. */
    void checkHealth();
    void announce();

    bool m_watching = false;
    bool m_announcementQueued = false;
    bool m_announced = false; // another connection's change not read yet
    bool m_feed = false;      // the feed and all its triggers are there
    qint64 m_backendPid = 0;
    std::optional<qint64> m_seenRevision; // the feed's point the list belongs to
    QTimer *m_healthWatch;
};

} // namespace skills

#endif
