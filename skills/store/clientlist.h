#ifndef SKILLS_CLIENTLIST_H
#define SKILLS_CLIENTLIST_H

#include "skills/store/clientprofile.h"
#include "skills/store/renewalrecord.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace skills {

class StoreEngine;

/*! \brief The credential store's copy in memory: every client in name order
 *  with an index of their case-folded names, and every set's last renewal
 *  and token receipt.
 *
 * Kept up to date piecemeal only while it mirrors the database as last
 * read: after a write, the written client as read back inside it; after
 * other programs' writes, the clients the engine's change feed names.
 */
class ClientList
{
public:
    /*! What the list needs after a write to one client, read inside the
     *  write; not ready when a full read is needed instead. */
    struct Update
    {
        bool ready = false;
        bool exists = false;
        QString name;
        ClientProfile client;
    };

    const QList<ClientProfile> &clients() const { return m_clients; }
    bool isEmpty() const { return m_clients.isEmpty(); }
    /*! Replaces the list, in name order, and its folded-name index. */
    void set(QList<ClientProfile> clients);
    /*! The first client in list order whose name equals \a name, as
     *  CredentialStore::findClient() defines it. */
    const ClientProfile *find(const QString &name, Qt::CaseSensitivity sensitivity) const;
    /*! A copy of the client stored under exactly \a name or, when there is
     *  none, of the one find() finds ignoring letter case. */
    std::optional<ClientProfile> forListedName(const QString &name) const;
    /*! Puts \a client into the list, or takes it out when it does not
     *  \a exist; false when it was neither listed nor exists. */
    bool put(ClientProfile client, bool exists);

    /*! Whether the list mirrors the database as last read; only then may a
     *  write update the list piecemeal. */
    bool mirrorsFile() const { return m_mirrorsFile; }
    void setMirrorsFile(bool mirrors) { m_mirrorsFile = mirrors; }

    /*! Inside a write to \a clientName, after its writes: the client as the
     *  write leaves it, read back rather than copied from the caller, so the
     *  list holds what a full read would. */
    Update readBack(StoreEngine &engine, const QString &clientName) const;

    /*! Takes in the clients \a engine's change feed names as changed by
     *  other programs and re-reads the records of those whose renewals
     *  changed. \a names holds on entry the clients already known changed
     *  and receives the others after them; \a apiKey whether the key
     *  changed; \a setsChanged whether any client's sets did (not just
     *  renewal records). False when only a full read can tell what changed. */
    bool takeOthersChanges(StoreEngine &engine, QStringList *names, bool *apiKey, bool *setsChanged);

    /*! Reads every renewal record and token receipt from \a engine; with
     *  none, the list holds none. */
    void readAllRecords(StoreEngine *engine);
    /*! Reads only \a clients' records and receipts, in a few statements
     *  however many clients changed; with no \a engine, drops theirs. */
    void readRecords(StoreEngine *engine, const QStringList &clients);
    std::optional<RenewalRecord> lastRenewal(const QString &client, const QString &service) const;
    QDateTime refreshTokenTime(const QString &client, const QString &service) const;

private:
    /*! More changed clients than this are read in one full read. */
    static constexpr int kMostClientsApplied = 500;

    /*! Adds \a name to the folded-name index or takes it out. */
    void noteListed(const QString &name, bool listed);
    void takeRecords(const QList<RenewalRecord> &records, const QHash<QPair<QString, QString>, QDateTime> &receipts);

    QList<ClientProfile> m_clients;             // in name order
    using FoldedName = QPair<QString, QString>; // (case-folded name, name)
    QList<FoldedName> m_foldedNames;            // in that order
    // By client, then service: a client's records are replaced without a
    // walk over every set's.
    QHash<QString, QHash<QString, RenewalRecord>> m_renewals;
    QHash<QString, QHash<QString, QDateTime>> m_receipts;
    bool m_mirrorsFile = false;
};

} // namespace skills

#endif
