/*
 * Every credential-store write goes through here. begin() takes the database's write lock and then
 * each named client's lock. The caller's statements run, then commit() or rollback() ends the
 * write, and the engine is told which one happened. The engine's lock-wait text is asked for
 * afresh at each begin(). When exactly one client was locked, that text becomes a message naming
 * the client. run() chains the three steps for a write with nothing in between.
 */
#include "skills/store/writetransaction.h"

#include "skills/common/errorout.h"
#include "skills/store/storeengine.h"

#include <QSqlDatabase>
#include <QSqlError>

namespace skills {

WriteTransaction::WriteTransaction(StoreEngine &engine)
    : m_engine(engine)
{ }

bool WriteTransaction::begin(const QStringList &clientNames, QString *error)
{
    // Kept before any lock is tried, so that commit() and run() can still name the single client
    // afterwards.
    m_clients = clientNames;
    m_engine.forgetLockWait();
    // With several clients no single one can be named, so a generic message is written only when
    // the engine reports a lock wait. Otherwise the error stays as beginWrite() left it.
    if (!m_engine.beginWrite(error)) {
        // SQLite's write lock covers the whole file: no one client to name.
        if (clientNames.size() == 1)
            explainLockWait(clientNames.first(), error);
        else if (!m_engine.lockWait().isEmpty())
            setError(
                error,
                tr("The credential database is locked by another session; try again (%1)").arg(m_engine.lockWait()));
        return false;
    }
    for (const QString &name : clientNames) {
        // One client's lock failing rolls back the whole write, which also releases the clients
        // already locked.
        if (!m_engine.lockClient(name, error)) {
            fail(name, error);
            return false;
        }
    }
    return true;
}

void WriteTransaction::explainLockWait(const QString &clientName, QString *error) const
{
    // A lock wait is bounded (the busy timeout, the server's lock_timeout), so
    // a session that holds on ends in this message, not in a hang.
    const QString words = m_engine.lockWait();
    // An empty lock-wait text means the failure was not a wait on a lock, so the engine's own
    // error is left standing.
    if (!words.isEmpty())
        setError(error, tr("Client %1 is locked by another session; try again (%2)").arg(clientName, words));
}

void WriteTransaction::fail(const QString &clientName, QString *error)
{
    explainLockWait(clientName, error);
    rollback();
}

bool WriteTransaction::commit(QString *error, const QString &failure)
{
    QSqlDatabase database = m_engine.database();
    m_engine.aboutToCommit();
    if (!database.commit()) {
        const QString words = failure.isEmpty() ? tr("Unable to commit credential changes: %1") : failure;
        setError(error, words.arg(m_engine.errorText(database.lastError())));
        // Rolls back before explaining, so the write is closed even when no lock wait is reported.
        rollback();
        if (m_clients.size() == 1)
            explainLockWait(m_clients.first(), error);
        return false;
    }
    m_engine.writeCommitted();
    return true;
}

bool WriteTransaction::run(const QStringList &clientNames, const std::function<bool()> &body, QString *error)
{
    if (!begin(clientNames, error))
        return false;
    if (!body()) {
        if (m_clients.size() == 1)
            explainLockWait(m_clients.first(), error);
        rollback();
        return false;
    }
    return commit(error);
}

void WriteTransaction::rollback()
{
    m_engine.database().rollback();
    m_engine.writeAbandoned();
}

} // namespace skills
