// Layer skills/store: may include skills/common; Qt Core and SQL, SQLite.
#ifndef SKILLS_CREDENTIALSTORE_H
#define SKILLS_CREDENTIALSTORE_H

#include "skills/store/clientprofile.h"
#include "skills/store/leaseinfo.h"
#include "skills/store/renewalrecord.h"
#include "skills/common/renewalcause.h"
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

class RenewalBook;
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
 */
class CredentialStore : public QObject
{
    Q_OBJECT

public:
    /*! Changes a client's stored profile inside a write transaction. \a exists
     *  says whether the file holds rows for the client; returning false rolls
     *  back, and the function must then have put its message into \a error. */
    using ClientChange = std::function<bool(ClientProfile &stored, bool exists, QString *error)>;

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
    const ClientProfile *findClient(const QString &name,
                                    Qt::CaseSensitivity sensitivity = Qt::CaseInsensitive) const;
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
    bool mergeServices(const QString &name, const QMap<QString, ServiceCredential> &services,
                       QString *error);

    /*! Removes every set of the client, and any renewal lease on them. */
    bool removeClient(const QString &name, QString *error);

    /*! What takeRenewalLease() found. */
    enum class LeaseState { Taken, Busy, Failed };

    /*! Takes the lease that lets one renewer at a time, across programs, spend
     *  the refresh token of \a client's \a service set. The lease lasts
     *  \a lifetimeMs unless released; one left by a program that died lapses
     *  then. On Taken, \a current receives the client as it is in the file now
     *  (no services when it has no rows), so the renewal sends the newest
     *  refresh token, not the one this store loaded earlier. Busy: another
     *  holder's lease has not lapsed yet. A lease lasting more than
     *  \a lifetimeMs (plus kLeaseClockSkewMs) from now was never granted by a
     *  renewer using this lifetime and is taken over. */
    LeaseState takeRenewalLease(const QString &client, const QString &service, const QString &holder,
                                int lifetimeMs, ClientProfile *current, QString *error);
    using LeaseInfo = skills::LeaseInfo;
    /*! Every lease that has not lapsed, read from the database now, ordered
     *  by client and service. */
    QList<LeaseInfo> heldLeases(QString *error) const;
    /*! How far another machine's clock may run ahead before a lease it
     *  granted counts as one no program of the suite could have granted. */
    static constexpr int kLeaseClockSkewMs = 5000;

    /*! Gives the lease back if \a holder still holds it. */
    bool releaseRenewalLease(const QString &client, const QString &service, const QString &holder,
                             QString *error);
    /*! updateClient() that also gives the renewal lease back, in the same
     *  transaction, so no other renewer can read the set between the new
     *  tokens arriving and their being stored; the renewal is recorded as
     *  succeeded in that transaction too. When \a change refuses, the lease is
     *  still given back and nothing else is written. */
    bool finishRenewal(const QString &client, const QString &service, const QString &holder,
                       const ClientChange &change, QString *error);

    /*! What takeRenewalLeases() found for one set. */
    struct TakenLease
    {
        LeaseState state = LeaseState::Failed;
        ClientProfile current; // on Taken: the client as it is in the file now
        QString error;         // on Failed
    };
    /*! takeRenewalLease() for several sets of one \a holder in one
     *  transaction: one commit instead of one per set. Each lease keeps its
     *  meaning for every other renewer. When the shared transaction fails
     *  (another session's lock on one client, say), each set is tried on its
     *  own, so only the set that cannot be leased fails. The answers are in
     *  the order of \a sets, (client, service) pairs. */
    QList<TakenLease> takeRenewalLeases(const QList<QPair<QString, QString>> &sets, const QString &holder,
                                        int lifetimeMs);

    /*! How one renewal ends in the file: the lease given back, the new tokens
     *  (when \a change is set) and the outcome recorded. */
    struct RenewalEnd
    {
        QString client;
        QString service;
        QString holder;
        bool releaseLease = true;
        ClientChange change; // empty: no tokens to store
        RenewalCause cause = RenewalCause::Renewed;
        QString message;     // free of secrets
        bool record = true;  // false: only the lease goes (a set renewed elsewhere)
    };
    /*! The access and refresh tokens of each of \a sets ((client, service)
     *  pairs) as stored now, in one read: for a batch that chose its sets
     *  from setSummaries() and must not read every token of the store. A set
     *  not stored has empty ones. */
    QList<QPair<QString, QString>> storedTokens(const QList<QPair<QString, QString>> &sets, QString *error) const;

    /*! What finishRenewals() did with one end. */
    struct EndResult
    {
        bool written = false;
        bool refused = false; // the change refused; nothing of this end was written
        QString error;
    };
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
    struct SetSummary
    {
        QString client;
        QString service;
        QString clientId;
        QString expiresAt; // as stored
        bool hasAccessToken = false;
        bool hasRefreshToken = false;
    };
    /*! Every stored set, read from the database now, in the order clients()
     *  lists clients and their services. */
    QList<SetSummary> setSummaries(QString *error) const;

    /*! updateClient() for several clients in one transaction: every change is
     *  written or none is. \a change sees each client as stored, under the
     *  name given (trimmed). */
    bool updateClients(const QStringList &names, const ClientChange &change, QString *error);

    using RenewalRecord = skills::RenewalRecord;
    /*! Keeps \a ok and \a message as the last renewal of the set, replacing
     *  the one before. \a message must hold no secret. */
    bool recordRenewal(const QString &client, const QString &service, bool ok, const QString &message,
                       QString *error);
    /*! recordRenewal() with the cause: a failure keeps the time the failing
     *  began, a renewal ends it. */
    bool recordRenewalOutcome(const QString &client, const QString &service, RenewalCause cause,
                              const QString &message, QString *error);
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
    /*! Anything in the list (or the renewal records) may have changed. */
    void storeChanged();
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
    RenewalBook renewals() const;

    bool reloadFromDatabase(QString *error);
    /*! Takes in what other programs changed since the list was read, as the
     *  engine's change feed tells it: only the clients it names, or
     *  everything when the feed cannot tell. */
    bool applyOthersChanges(QString *error, const QStringList &alsoChanged = {});
    /*! Puts \a client into the list, or takes it out when it does not
     *  \a exist; false when it was neither listed nor exists. */
    bool putClient(ClientProfile client, bool exists);
    /*! More changed clients than this are read in one full reload. */
    static constexpr int kMostClientsApplied = 500;
    /*! Starts a write transaction and locks \a clientNames in it. */
    bool beginWrite(const QStringList &clientNames, QString *error);
    /*! After a failed write to \a clientName: when another session's lock
     *  was in the way, \a error says so and names the client. */
    void explainLockWait(const QString &clientName, QString *error) const;
    /*! Inside a write: reads \a clientName's rows, lets \a change edit them
     *  and writes them back, with the leases of dropped sets and the note of
     *  new refresh tokens; rolls back and returns false on any failure. */
    bool changeStoredClient(const QString &clientName, const ClientChange &change, QString *error);
    /*! Inside a write: drops the leases of the sets \a before held that
     *  \a after no longer does. */
    bool dropLeasesOfRemovedSets(const QString &clientName, const ClientProfile &before,
                                 const QMap<QString, ServiceCredential> &after, QString *error);
    /*! One transaction for \a ends; false (rolled back) when any part fails,
     *  with \a refused set when a change refused. */
    bool finishRenewalGroup(const QList<RenewalEnd> &ends, bool *refused, QString *error);
    bool commitWrite(QString *error);
    void rollback();
    /*! What the memory copy needs after a write to \a clientName, read inside
     *  the write transaction; false when a full reload is needed instead. */
    bool prepareLocalUpdate(const QString &clientName);
    /*! After a commit: the prepared update, or a full reload. */
    bool finishWrite(QString *error);
    /*! Inside a write: notes each set of \a after whose refresh token is new
     *  against \a before, which ends whatever its renewals failed with. */
    void noteNewRefreshTokens(const QString &clientName, const ClientProfile &before,
                              const QMap<QString, ServiceCredential> &after);
    void restartWatch();

    struct LocalUpdate
    {
        bool ready = false;
        bool exists = false;
        QString name;
        ClientProfile client;
    };

    /*! Replaces the list, in name order, and its folded-name index. */
    void setClients(QList<ClientProfile> clients);
    /*! Adds \a name to the folded-name index or takes it out. */
    void noteListed(const QString &name, bool listed);

    /*! Reads every renewal record and token receipt into memory. */
    void readAllRenewalRecords();
    /*! Reads only \a clients' sets' records and receipts, in a few
     *  statements however many clients changed. */
    void readRenewalRecords(const QStringList &clients);
    void takeRenewalRecords(const QList<RenewalRecord> &records,
                            const QHash<QPair<QString, QString>, QDateTime> &receipts);
    /*! Runs \a write on the renewal records of \a client in a write
     *  transaction of its own, then takes the records in. */
    bool writeRenewalRecords(const QString &client, const std::function<bool(RenewalBook &)> &write,
                             QString *error);
    /*! After this store wrote \a client's renewal records. */
    void renewalRecordsWritten(const QString &client);

    QList<ClientProfile> m_clients; // in name order
    // By client, then service: a client's records are replaced without a
    // walk over every set's.
    QHash<QString, QHash<QString, RenewalRecord>> m_renewals;
    QHash<QString, QHash<QString, QDateTime>> m_receipts;
    using FoldedName = QPair<QString, QString>; // (case-folded name, name)
    QList<FoldedName> m_foldedNames;            // in that order
    QString m_databasePath;
    QString m_connectionName;
    std::unique_ptr<StoreEngine> m_engine; // null while closed
    // Whether the list mirrors the database as last read; only then may a
    // write update the list piecemeal.
    bool m_mirrorsFile = false;
    LocalUpdate m_pending;
    int m_watchInterval = kDefaultWatchInterval;
    bool m_holdsClients = true; // false after openWithoutClients()
};

} // namespace skills

#endif
