#ifndef SKILLS_WRITETRANSACTION_H
#define SKILLS_WRITETRANSACTION_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <functional>

namespace skills {

class StoreEngine;

/*! \brief One write to the credential database, begun, locked, committed
 *  or rolled back the one way every write of the store is.
 *
 * The transaction holds the right to write from its start (SQLite's write
 * lock; on PostgreSQL the locks of the clients it touches), so nobody writes
 * between its reads and its writes, and a database busy with another
 * session's write is waited out for the engine's bounded lock wait rather
 * than failing at once. When that wait runs out, the message says so and
 * names the client whose lock was in the way.
 */
class WriteTransaction
{
    Q_DECLARE_TR_FUNCTIONS(skills::WriteTransaction)

public:
    explicit WriteTransaction(StoreEngine &engine);

    /*! Starts the write and locks \a clientNames in it, in the order given
     *  (one order for every writer, so that two cannot deadlock). On failure
     *  nothing is left open. */
    bool begin(const QStringList &clientNames, QString *error);
    /*! After a failed statement on \a clientName's rows: when another
     *  session's lock was in the way, \a error says so and names the client. */
    void explainLockWait(const QString &clientName, QString *error) const;
    /*! explainLockWait() and rollback(), for a statement on \a clientName's
     *  rows that failed. */
    void fail(const QString &clientName, QString *error);
    /*! Commits, or rolls back when that fails; \a failure words the failure,
     *  with %1 for the database's words (a default when empty). A write that
     *  locked one client names it when its lock was in the way. */
    bool commit(QString *error, const QString &failure = QString());
    void rollback();
    /*! begin(), \a body and commit(): a write that needs nothing in between.
     *  A body that fails is rolled back, its error naming the one client
     *  locked when that client's lock was in the way. */
    bool run(const QStringList &clientNames, const std::function<bool()> &body, QString *error);

private:
    StoreEngine &m_engine;
    QStringList m_clients; // locked by begin()
};

} // namespace skills

#endif
