#ifndef SKILLS_RENEWALCOMMITQUEUE_H
#define SKILLS_RENEWALCOMMITQUEUE_H

#include "skills/store/credentialstore.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <functional>

class QTimer;

namespace skills {

class StoreThread;

/*! \brief Writes the ends of many renewals (new tokens, the lease given back,
 *  the outcome) in small groups, one transaction each, instead of one commit
 *  per renewal.
 *
 * A batch of renewals is bound by the database's commits otherwise: each costs
 * a sync, and the database has one writer at a time. A group is written once
 * it holds maxSets() ends or maxDelay() after its first end arrived, and in
 * any case before the first of its leases would come within the lease margin
 * of lapsing. Each end's callback runs only after its group was written (or
 * failed), so nothing is reported stored before it is. With a StoreThread
 * the groups are written on its connection, and the event loop goes on
 * meanwhile.
 */
class RenewalCommitQueue : public QObject
{
    Q_OBJECT

public:
    using Done = std::function<void(const CredentialStore::EndResult &result)>;

    explicit RenewalCommitQueue(CredentialStore *store, QObject *parent = nullptr);
    ~RenewalCommitQueue() override;

    void setLimits(int maxSets, int maxDelayMs);
    /*! Writes the groups through \a thread, which must outlive this queue,
     *  instead of the store's own connection. */
    void setStoreThread(StoreThread *thread) { m_thread = thread; }
    int maxSets() const { return m_maxSets; }
    int maxDelay() const { return m_maxDelayMs; }

    /*! Queues \a end. \a commitBy (milliseconds since the epoch, 0 for none)
     *  is the latest moment its group may be written. \a done runs once, from
     *  the event loop, unless \a context is gone by then. */
    void submit(const CredentialStore::RenewalEnd &end, qint64 commitBy, QObject *context, const Done &done);
    /*! Writes what is queued now. */
    void flush();
    int queued() const { return int(m_entries.size()); }

private:
    struct Entry
    {
        CredentialStore::RenewalEnd end;
        QPointer<QObject> context;
        Done done;
    };
    void schedule();
    /*! Runs each end's callback with its result. */
    static void report(const QList<Entry> &group, const QList<CredentialStore::EndResult> &results);

    CredentialStore *m_store;
    StoreThread *m_thread = nullptr;
    QTimer *m_timer;
    QList<Entry> m_entries;
    qint64 m_firstAt = 0;    // when the oldest queued end arrived
    qint64 m_earliestBy = 0; // the earliest commitBy queued, 0 for none
    int m_maxSets = 16;
    int m_maxDelayMs = 50;
};

} // namespace skills

#endif
