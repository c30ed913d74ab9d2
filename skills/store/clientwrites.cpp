/*
 * Runs each client write of the credential store as one WriteTransaction. It begins with the names
 * to lock, applies a ClientRewrite to each client, may put imported renewal records, then commits,
 * rolling back on any refusal or failure. update() and remove() read the changed client back
 * through the ClientList before the commit, so the caller can take it into its list afterwards;
 * updateAll() reads nothing back. The transaction lives only inside each call, so begin, the
 * rewrites and the commit or rollback always run in that order on one object.
 */
#include "skills/store/clientwrites.h"

#include "skills/common/errorout.h"
#include "skills/store/renewalimport.h"
#include "skills/store/writetransaction.h"

namespace skills {

ClientWrites::ClientWrites(StoreEngine &engine, const ClientList &list)
    : m_engine(engine)
    , m_list(list)
{ }

bool ClientWrites::update(const QString &name, const ClientRewrite::Change &change, ClientList::Update *update,
                          QString *error)
{
    // Trimmed before locking, so the lock and the rows name the same client: "  acme " and "acme"
    // are one write.
    const QString clientName = name.trimmed();
    if (clientName.isEmpty()) {
        setError(error, tr("Client name cannot be empty"));
        return false;
    }
    WriteTransaction write(m_engine);
    if (!write.begin({clientName}, error))
        return false;
    // Refused and Failed both roll back here; error already holds the change's message or the
    // failing statement's.
    if (ClientRewrite(m_engine, write).apply(clientName, change, error) != ClientRewrite::Outcome::Written) {
        write.rollback();
        return false;
    }
    *update = m_list.readBack(m_engine, clientName);
    return write.commit(error);
}

bool ClientWrites::remove(const QString &name, bool *removed, ClientList::Update *update, QString *error)
{
    WriteTransaction write(m_engine);
    if (!write.begin({name}, error))
        return false;
    if (!ClientRewrite(m_engine, write).remove(name, removed, error)) {
        write.rollback();
        return false;
    }
    *update = m_list.readBack(m_engine, name);
    // A commit failure gets its own wording; an earlier failure keeps the message from begin or
    // the removal.
    return write.commit(error, tr("Unable to commit removal: %1"));
}

bool ClientWrites::updateAll(const QStringList &names, const ClientRewrite::Change &change, const Renewals &renewals,
                             QString *error)
{
    // Locked in one order by everyone, so two imports cannot deadlock.
    QStringList ordered;
    for (const QString &name : names)
        ordered.append(name.trimmed());
    ordered.sort();
    // removeDuplicates keeps the first of equal names, so the list stays sorted: " b", "a", "b"
    // gives "a", "b".
    ordered.removeDuplicates();
    WriteTransaction write(m_engine);
    if (!write.begin(ordered, error))
        return false;
    ClientRewrite rewrite(m_engine, write);
    // The caller's list, not the sorted one, drives the changes, so they run in the caller's order
    // and a name given twice is changed twice.
    for (const QString &name : names) {
        const QString clientName = name.trimmed();
        if (clientName.isEmpty()) {
            setError(error, tr("Client name cannot be empty"));
            write.rollback();
            return false;
        }
        if (rewrite.apply(clientName, change, error) != ClientRewrite::Outcome::Written) {
            write.rollback();
            return false;
        }
    }
    // renewals() is called only after every change was written, and its records go into the same
    // transaction, so a failure here undoes every client's change too.
    if (renewals && !RenewalImport(m_engine).put(renewals(), error)) {
        write.rollback();
        return false;
    }
    return write.commit(error);
}

} // namespace skills
