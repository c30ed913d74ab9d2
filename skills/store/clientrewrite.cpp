/*
 * Changes one client's credential rows inside a write transaction the caller already holds.
 * apply() reads the stored client, lets a Change callback edit it, writes it back and drops the
 * renewal leases of sets it removed; it then notes new refresh tokens and dropped connections.
 * remove() deletes every row of a client and drops its leases. Failures of the main steps go
 * through the write's explainLockWait(). The two notes run in savepoints and never fail the write.
 */
#include "skills/store/clientrewrite.h"

#include "skills/common/errorout.h"
#include "skills/store/renewalbook.h"
#include "skills/store/storeengine.h"
#include "skills/store/tokenownership.h"
#include "skills/store/writetransaction.h"

#include <QSqlError>
#include <QSqlQuery>

namespace skills {

ClientRewrite::ClientRewrite(StoreEngine &engine, const WriteTransaction &write)
    : m_engine(engine)
    , m_write(write)
{ }

ClientRewrite::Outcome ClientRewrite::apply(const QString &clientName, const Change &change, QString *error)
{
    ClientProfile stored;
    bool exists = false;
    if (!m_engine.readClient(clientName, &stored, &exists, error)) {
        m_write.explainLockWait(clientName, error);
        return Outcome::Failed;
    }
    // Copied before the callback edits stored, so the later steps can compare the client as it was
    // with the client as written.
    const ClientProfile before = stored;
    if (!change(stored, exists, error))
        return Outcome::Refused;
    if (!m_engine.writeClient(clientName, stored.services, error)
        || !dropLeasesOfRemovedSets(clientName, before, stored.services, error)) {
        m_write.explainLockWait(clientName, error);
        return Outcome::Failed;
    }
    noteNewRefreshTokens(clientName, before, stored.services);
    noteDroppedConnections(clientName, before, stored.services);
    return Outcome::Written;
}

bool ClientRewrite::remove(const QString &clientName, bool *removed, QString *error)
{
    QSqlQuery remove(m_engine.database());
    remove.prepare(QStringLiteral("DELETE FROM credentials WHERE client_name = ?"));
    remove.addBindValue(clientName);
    if (!remove.exec()) {
        setError(error, tr("Failed to remove client: %1").arg(m_engine.errorText(remove.lastError())));
        m_write.explainLockWait(clientName, error);
        return false;
    }
    *removed = remove.numRowsAffected() > 0;
    // Ends the DELETE's result before the lease statements use the same connection.
    remove.finish();
    // An empty service name is passed for the whole client, where dropLeasesOfRemovedSets() passes
    // one service at a time.
    if (!RenewalBook(m_engine).dropLeases(clientName, QString(), error)) {
        m_write.explainLockWait(clientName, error);
        return false;
    }
    return true;
}

bool ClientRewrite::dropLeasesOfRemovedSets(const QString &clientName, const ClientProfile &before,
                                            const QMap<QString, ServiceCredential> &after, QString *error)
{
    RenewalBook book(m_engine);
    for (auto it = before.services.cbegin(); it != before.services.cend(); ++it) {
        // A set removed by the change drops its leases; sets still present keep theirs.
        if (!after.contains(it.key()) && !book.dropLeases(clientName, it.key(), error))
            return false;
    }
    return true;
}

void ClientRewrite::noteNewRefreshTokens(const QString &clientName, const ClientProfile &before,
                                         const QMap<QString, ServiceCredential> &after)
{
    QStringList changed;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        // A set counts when its refresh token is non-empty and differs from before. A new set
        // compares against an empty token, so any token it has counts; a token that was cleared is
        // not noted.
        if (!it->refreshToken.isEmpty() && before.services.value(it.key()).refreshToken != it->refreshToken)
            changed.append(it.key());
    }
    if (changed.isEmpty())
        return;
    // Inside a savepoint: a failed statement spoils a PostgreSQL transaction,
    // and a role that may not create the receipts table must still be able
    // to store tokens.
    QSqlQuery savepoint(m_engine.database());
    if (!savepoint.exec(QStringLiteral("SAVEPOINT token_receipt")))
        return;
    RenewalBook book(m_engine);
    bool ok = true;
    for (const QString &service : std::as_const(changed))
        ok = ok && book.noteNewRefreshToken(clientName, service, nullptr);
    savepoint.exec(ok ? QStringLiteral("RELEASE SAVEPOINT token_receipt")
                      : QStringLiteral("ROLLBACK TO SAVEPOINT token_receipt"));
}

void ClientRewrite::noteDroppedConnections(const QString &clientName, const ClientProfile &before,
                                           const QMap<QString, ServiceCredential> &after)
{
    QStringList dropped;
    for (auto it = after.cbegin(); it != after.cend(); ++it) {
        const auto old = before.services.constFind(it.key());
        // Only sets present both before and after are compared; TokenOwnership::dropsConnection()
        // decides whether the connection was dropped.
        if (old != before.services.cend() && TokenOwnership::dropsConnection(*old, *it))
            dropped.append(it.key());
    }
    if (dropped.isEmpty())
        return;
    // As with the token receipts: a role that may not write the log must
    // still be able to store the set.
    QSqlQuery savepoint(m_engine.database());
    if (!savepoint.exec(QStringLiteral("SAVEPOINT dropped_connection")))
        return;
    RenewalBook book(m_engine);
    bool ok = true;
    for (const QString &service : std::as_const(dropped))
        ok = ok
            && book.record(clientName, service, RenewalCause::NeedsReconnect, TokenOwnership::reconnectReason(),
                           nullptr);
    savepoint.exec(ok ? QStringLiteral("RELEASE SAVEPOINT dropped_connection")
                      : QStringLiteral("ROLLBACK TO SAVEPOINT dropped_connection"));
}

} // namespace skills
