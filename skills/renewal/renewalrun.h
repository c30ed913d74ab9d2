#ifndef SKILLS_RENEWALRUN_H
#define SKILLS_RENEWALRUN_H

#include "skills/store/credentialstore.h"
#include "skills/common/renewalcause.h"

#include <QList>
#include <QPair>
#include <QSet>
#include <QObject>
#include <QString>

#include <functional>

namespace skills {

class RenewalCommitQueue;
class StoreThread;
class TokenRefresher;

/*! \brief Renews a list of credential sets, a given number at a time.
 *
 * Each of the parallel slots has its own TokenRefresher (and so its own
 * connections: one network manager keeps at most six to a host, which would
 * cap the run below what was asked). The run takes the sets' leases a group
 * at a time, ahead of the slots, and the refreshers write their ends in
 * groups through one commit queue: a run of many sets is then bound by the
 * services' answers, not by one commit per lease and per answer. Leases and
 * ends are written on a connection of the run's own, on a thread of its own
 * (StoreThread), so no answer waits behind a commit. A slot sends its
 * next request as soon as an answer is in; the set is reported only once its
 * end is written. Each lease is still one set's, and means to every other renewer what it always did. A
 * set is renewed only while it still holds the tokens it was chosen with: a
 * set another program renewed after this run chose it is left alone. Every
 * set ends in one setFinished(), once its end is written; finished() follows
 * the last.
 */
class RenewalRun : public QObject
{
    Q_OBJECT

public:
    struct Set
    {
        QString client;  // as stored
        QString service; // key
        // The tokens the set held when it was chosen.
        QString accessToken;
        QString refreshToken;
    };
    enum class Result { Renewed, RenewedElsewhere, Failed };
    /*! Makes one slot's refresher, a child of \a parent. */
    using RefresherFactory = std::function<TokenRefresher *(QObject *parent)>;

    RenewalRun(CredentialStore *store, const RefresherFactory &makeRefresher, const QString &brokerUrl,
               QObject *parent = nullptr);

    /*! Starts renewing \a sets, \a jobs at a time. */
    void start(const QList<Set> &sets, int jobs);

    int total() const { return m_total; }
    int done() const { return m_done; }
    bool isFinished() const { return m_done == m_total; }

    /*! The queue the ends are written through (for its limits). */
    RenewalCommitQueue *commitQueue() const { return m_commits; }

Q_SIGNALS:
    /*! \a cause and \a message matter only for a failure. */
    void setFinished(const QString &client, const QString &service, skills::RenewalRun::Result result,
                     RenewalCause cause, const QString &message);
    void finished();

private:
    struct Slot
    {
        TokenRefresher *refresher = nullptr;
        QString client;
        QString service;
        bool busy = false;
        bool starting = false;
    };
    /*! A set whose lease was asked for, waiting for a free slot. */
    struct Leased
    {
        Set set;
        CredentialStore::TakenLease lease;
        qint64 takenAt = 0; // milliseconds since the epoch
    };

    void startNext(int slot);
    /*! Takes the leases of the next waiting sets, one transaction for a group. */
    void leaseAhead();
    void leased(const QList<Set> &group, const QList<CredentialStore::TakenLease> &leases, qint64 takenAt);
    /*! The slot no longer waits for \a client's \a service set. */
    void freeSlot(int slot, const QString &client, const QString &service);
    void onResult(int slot, const QString &client, const QString &service, Result result, RenewalCause cause,
                  const QString &message);

    CredentialStore *m_store;
    RefresherFactory m_makeRefresher;
    QString m_brokerUrl;
    RenewalCommitQueue *m_commits;
    StoreThread *m_storeThread = nullptr; // null: the store's own connection
    bool m_leasing = false;               // leases asked of the store thread
    QList<Slot> m_slots;
    QList<Set> m_waiting;
    QList<Leased> m_leased;
    QSet<QPair<QString, QString>> m_ended; // sets reported, each once
    int m_leaseLifetime = 0;
    int m_total = 0;
    int m_done = 0;
};

} // namespace skills

#endif
