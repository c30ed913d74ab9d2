// Layer skills/store: may include skills/common; Qt Core and SQL, SQLite.
#ifndef SKILLS_CREDENTIALSTORE_H
#define SKILLS_CREDENTIALSTORE_H

#include "skills/common/renewalcause.h"
#include "skills/store/clientlist.h"
#include "skills/store/clientprofile.h"
#include "skills/store/clientrewrite.h"
#include "skills/store/leaseinfo.h"
#include "skills/store/renewalleases.h"
#include "skills/store/renewalrecord.h"
#include "skills/store/setsummary.h"
#include "skills/store/storeaddress.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

namespace skills {

class StoreEngine;

/*! \brief The shared credential database (a SQLite file or a PostgreSQL
 *  database): every client's credential sets and the one broker API key, with
 *  an in-memory copy of all clients.
 *
 * One store per program, owned by the entry function. Writes are single
 * transactions. Listeners update the rows of the clients clientsChanged()
 * names, and rebuild their views on storeChanged(), which says that anything
 * may have changed.
 *
 * While open, the store follows other programs' changes on the event loop.
 * Every write by anyone leaves rows in a change feed kept in the database
 * (by triggers, so plain SQL counts too): which clients, renewal records or
 * the API key changed, under a revision. The store reads the feed after the
 * revision its list belongs to, skips its own rows, re-reads only the
 * clients named and emits clientsChanged() (apiKeyChanged() for the key).
 * When the feed cannot account for what happened (pruned past the list's
 * revision, missing, or a write that went past its triggers) it reloads in
 * full and emits storeChanged(). After its own write it updates only the
 * written client in memory.
 *
 * The work is done by the classes behind it: every write begins, locks,
 * commits or rolls back through WriteTransaction and changes a client's rows
 * through ClientRewrite; ClientWrites runs the writes of clients' rows,
 * RenewalLeases hands out and takes back the renewal leases, RenewalLog and
 * ApiKeyRow keep the renewal records and the API key; ClientList is the copy
 * in memory.
 */
class CredentialStore : public QObject
{
    Q_OBJECT

public:
    /*! Changes a client's stored profile inside a write transaction. \a exists
     *  says whether the file holds rows for the client; returning false rolls
     *  back, and the function must then have put its message into \a error. */
    using ClientChange = ClientRewrite::Change;

    explicit CredentialStore(QObject *parent = nullptr);
    ~CredentialStore() override;

    bool loadFromFile(const QString &path, QString *error);
    /*! Opens the database as loadFromFile() does (creating or upgrading its
     *  tables) but reads no client: clients() stays empty and the store does
     *  not follow changes. For a one-shot report that reads setSummaries(),
     *  so no token or secret is ever read into memory. */
    bool openWithoutClients(const QString &path, QString *error);
    void close();
    void clear();

    QList<ClientProfile> clients() const;
    /*! The first client in list order whose name equals \a name, ignoring
     *  letter case unless \a sensitivity says otherwise; null when none. The
     *  pointer is valid until the list next changes. */
    const ClientProfile *findClient(const QString &name, Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive) const;
    QStringList servicesForClient(const QString &name) const;
    /*! A copy of the client stored under exactly \a name or, when there is none,
     *  of the one findClient() finds. Views that list names as stored use it so
     *  that of two clients differing only in letter case each entry means its own. */
    std::optional<ClientProfile> clientForListedName(const QString &name) const;

    /*! Replaces everything stored for the client with exactly \a profile's sets. */
    bool addOrUpdateClient(const ClientProfile &profile, QString *error);

    /*! Reads the client's current rows from the file, lets \a change edit them and
     *  writes the result back, all in one immediate transaction. Writers that own
     *  only some of a client's sets use this, so sets another program stored since
     *  this store last loaded are never erased. The name is trimmed as in
     *  addOrUpdateClient and matched exactly. */
    bool updateClient(const QString &name, const ClientChange &change, QString *error);

    /*! updateClient() that puts \a services into the stored client (creating it
     *  when missing) and keeps every other set it holds. */
    bool mergeServices(const QString &name, const QMap<QString, ServiceCredential> &services, QString *error);

    /*! Removes every set of the client, and any renewal lease on them. */
    bool removeClient(const QString &name, QString *error);

    /*! What takeRenewalLease() found. */
    using LeaseState = RenewalLeases::State;

    /*! Takes the lease that lets one renewer at a time, across programs, spend
     *  the refresh token of \a client's \a service set. The lease lasts
     *  \a lifetimeMs unless released; one left by a program that died lapses
     *  then. On Taken, \a current receives the client as it is in the file now
     *  (no services when it has no rows), so the renewal sends the newest
     *  refresh token, not the one this store loaded earlier. Busy: another
     *  holder's lease has not lapsed yet. A lease lasting more than
     *  \a lifetimeMs (plus kLeaseClockSkewMs) from now was never granted by a
     *  renewer using this lifetime and is taken over. */
    LeaseState takeRenewalLease(const QString &client, const QString &service, const QString &holder, int lifetimeMs,
                                ClientProfile *current, QString *error);
    using LeaseInfo = skills::LeaseInfo;
    /*! Every lease that has not lapsed, read from the database now, ordered
     *  by client and service. */
    QList<LeaseInfo> heldLeases(QString *error) const;
    /*! Every lease left behind by a renewal that ended without writing what
     *  it came to (its holder stopped, was killed or lost the machine): the
     *  set is in doubt until a renewal writes its end. */
    QList<LeaseInfo> abandonedLeases(QString *error) const;
    /*! How far another machine's clock may run ahead before a lease it
     *  granted counts as one no program of the suite could have granted. */
    static constexpr int kLeaseClockSkewMs = RenewalLeases::kClockSkewMs;

    /*! Gives the lease back if \a holder still holds it. */
    bool releaseRenewalLease(const QString &client, const QString &service, const QString &holder, QString *error);
    /*! updateClient() that also gives the renewal lease back, in the same
     *  transaction, so no other renewer can read the set between the new
     *  tokens arriving and their being stored; the renewal is recorded as
     *  succeeded in that transaction too. When \a change refuses, the lease is
     *  still given back and nothing else is written. */
    bool finishRenewal(const QString &client, const QString &service, const QString &holder, const ClientChange &change,
                       QString *error);

    /*! What takeRenewalLeases() found for one set: its state, on Taken the
     *  client as it is in the file now, on Failed the error. */
    using TakenLease = RenewalLeases::Taken;
    /*! takeRenewalLease() for several sets of one \a holder in one
     *  transaction: one commit instead of one per set. Each lease keeps its
     *  meaning for every other renewer. When the shared transaction fails
     *  (another session's lock on one client, say), each set is tried on its
     *  own, so only the set that cannot be leased fails. The answers are in
     *  the order of \a sets, (client, service) pairs. */
    QList<TakenLease> takeRenewalLeases(const QList<QPair<QString, QString>> &sets, const QString &holder,
                                        int lifetimeMs);

    /*! How one renewal ends in the file: the lease given back, the new tokens
     *  (when its change is set) and the outcome recorded. */
    using RenewalEnd = RenewalLeases::End;
    /*! The access and refresh tokens of each of \a sets ((client, service)
     *  pairs) as stored now, in one read: for a batch that chose its sets
     *  from setSummaries() and must not read every token of the store. A set
     *  not stored has empty ones. */
    QList<QPair<QString, QString>> storedTokens(const QList<QPair<QString, QString>> &sets, QString *error) const;

    /*! What finishRenewals() did with one end: written, refused by its
     *  change (nothing of it written), or the error. */
    using EndResult = RenewalLeases::EndResult;
    /*! Writes several renewals' ends in one transaction. When it fails, each
     *  end is written on its own at once, so one client's lock or a refused
     *  change costs only that end. The answers are in the order of \a ends. */
    QList<EndResult> finishRenewals(const QList<RenewalEnd> &ends);

    bool setAPIKey(const QString &apiKey, QString *error);
    QString getAPIKey(QString *error) const;
    bool clearAPIKey(QString *error);

    /*! The prefix every API key must start with (a build setting). */
    static QString apiKeyPrefix();

    QString databasePath() const { return m_databasePath; }
    QString connectionName() const { return m_connectionName; }

    /*! Reads every client from the file again (what other programs wrote
     *  since this store last loaded) and emits storeChanged(). */
    bool reload(QString *error);

    /*! One stored set as a health report sees it: no secret, no token, only
     *  whether the tokens are there. */
    using SetSummary = skills::SetSummary;
    /*! Every stored set, read from the database now, in the order clients()
     *  lists clients and their services. */
    QList<SetSummary> setSummaries(QString *error) const;

    /*! updateClient() for several clients in one transaction: every change is
     *  written or none is. \a change sees each client as stored, under the
     *  name given (trimmed). */
    bool updateClients(const QStringList &names, const ClientChange &change, QString *error);

    using RenewalRecord = skills::RenewalRecord;
    /*! What an import leaves as the renewal records of the sets it wrote
     *  (RenewalImport::put()), asked inside the write once every change ran. */
    using ImportedRenewals = std::function<QList<RenewalRecord>()>;
    /*! updateClients() that, in the same transaction, then puts
     *  \a renewals() in place of the records the writes noted: an import
     *  brings each set's last renewal and token receipt from the store it
     *  left. */
    bool updateClients(const QStringList &names, const ClientChange &change, const ImportedRenewals &renewals,
                       QString *error);
    /*! Keeps \a ok and \a message as the last renewal of the set, replacing
     *  the one before. \a message must hold no secret. */
    bool recordRenewal(const QString &client, const QString &service, bool ok, const QString &message, QString *error);
    /*! recordRenewal() with the cause: a failure keeps the time the failing
     *  began, a renewal ends it. */
    bool recordRenewalOutcome(const QString &client, const QString &service, RenewalCause cause, const QString &message,
                              QString *error);
    /*! A live check found the set working: a temporary failure is over. Other
     *  causes stay until new tokens are stored. */
    bool clearTemporaryFailure(const QString &client, const QString &service, QString *error);
    /*! Every set's last renewal; none before the first renewal was recorded. */
    QList<RenewalRecord> lastRenewals(QString *error) const;
    /*! When each set last received a new refresh token, by (client, service);
     *  sets with no such write seen are absent. */
    QHash<QPair<QString, QString>, QDateTime> refreshTokenTimes(QString *error) const;
    /*! Drops the records of \a client's \a service set, or of all its sets
     *  when \a service is empty. */
    bool forgetRenewals(const QString &client, const QString &service, QString *error);

    /*! The set's last renewal as last read, without asking the database;
     *  kept up to date like clients(). */
    std::optional<RenewalRecord> lastRenewal(const QString &client, const QString &service) const;
    /*! When the set last received a new refresh token, as last read; invalid
     *  when no such write was seen. */
    QDateTime refreshTokenTime(const QString &client, const QString &service) const;

    /*! How often, while open, the store looks for other programs' changes;
     *  0 stops looking. Takes effect at once. */
    void setWatchInterval(int msec);
    int watchInterval() const { return m_watchInterval; }
    /*! Takes in what another program changed since this store last looked:
     *  the clients named by the change feed (clientsChanged()), the API key
     *  (apiKeyChanged()), or everything when the feed cannot tell
     *  (storeChanged()); otherwise does nothing. The watch calls this; false
     *  only when a reload failed. */
    bool checkForChanges(QString *error = nullptr);

    /*! The default of watchInterval(). */
    static constexpr int kDefaultWatchInterval = 250;

Q_SIGNALS:
    /*! A write of clients' sets is done, by this store or, as far as this
     *  store has taken it in, by another program; or the list was read
     *  again. Emitted synchronously, once per write: after every successful
     *  write of sets (addOrUpdateClient(), a committed removeClient() even
     *  when it matched no row, updates, merges, a renewal's new tokens), and
     *  after every full read of the list. Not for renewal records, leases or
     *  the API key alone. Views that must work in proportion to a change
     *  follow clientsChanged() and reloaded() instead. */
    void storeChanged();
    /*! The whole list was read again (or emptied): anything in it, and in
     *  the renewal records, may have changed. */
    void reloaded();
    /*! Only the clients \a names changed: added, changed, removed, or their
     *  sets' renewal records. Every other client is as it was. Never empty. */
    void clientsChanged(const QStringList &names);
    /*! The API key was set, replaced or cleared, by this program or
     *  another; it is not in the list, so neither signal above says so. */
    void apiKeyChanged();

private:
    bool isOpen() const;
    /*! The one answer of every operation on a closed store. */
    bool ensureOpen(QString *error) const;
    bool open(const QString &path, bool holdClients, QString *error);
    RenewalLeases leases() const;
    /*! The engine when this store keeps renewal records in memory, else null. */
    StoreEngine *recordSource() const;

    bool reloadFromDatabase(QString *error);
    /*! Takes in what other programs changed since the list was read, as the
     *  engine's change feed tells it: only the clients it names, or
     *  everything when the feed cannot tell. */
    bool applyOthersChanges(QString *error, const QStringList &alsoChanged = {}, bool ownWrite = false);
    /*! One transaction for \a ends, then the list brought up to date; false
     *  (rolled back) when any part fails, with \a refused set when a change
     *  refused. */
    bool finishRenewalGroup(const QList<RenewalEnd> &ends, bool *refused, QString *error, bool *leaseLost);
    /*! After a commit: \a update (read inside the write) put into the list,
     *  or a full reload when it is not ready; storeChanged() after it unless
     *  \a announce is false (a group announces once for all its writes). */
    bool finishWrite(ClientList::Update update, QString *error, bool announce = true);
    /*! After this store wrote \a client's renewal records (when
     *  \a written): takes them in; returns \a written. */
    bool renewalRecordsWritten(const QString &client, bool written = true);
    void restartWatch();

    ClientList m_list;
    QString m_databasePath;
    QString m_connectionName;
    std::unique_ptr<StoreEngine> m_engine; // null while closed
    int m_watchInterval = kDefaultWatchInterval;
    bool m_holdsClients = true; // false after openWithoutClients()
};

} // namespace skills

#endif
