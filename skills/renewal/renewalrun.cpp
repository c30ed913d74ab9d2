#include "skills/renewal/renewalrun.h"

#include "skills/renewal/renewalcommitqueue.h"
#include "skills/store/storethread.h"
#include "skills/renewal/tokenrefresher.h"

#include <QDateTime>
#include <QUuid>

#include <algorithm>

namespace skills {

namespace {

// Leases taken in one transaction at most.
constexpr int kLeaseGroup = 16;
// A lease taken ahead but not yet used this long is taken again before its
// request goes out: the lease must outlast the request by its whole margin.
constexpr qint64 kLeaseFreshMs = 1000;

} // namespace

RenewalRun::RenewalRun(CredentialStore *store, const RefresherFactory &makeRefresher, const QString &brokerUrl,
                       QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_makeRefresher(makeRefresher)
    , m_brokerUrl(brokerUrl)
    , m_commits(new RenewalCommitQueue(store, this))
{ }

void RenewalRun::start(const QList<Set> &sets, int jobs)
{
    m_waiting = sets;
    m_total = int(sets.size());
    if (m_total > 1 && !m_store->databasePath().isEmpty()) {
        // A child made after the queue, so deleted after it: what the queue
        // still holds when the run goes is written through the thread.
        auto *thread = new StoreThread(this);
        if (thread->open(m_store->databasePath(), nullptr)) {
            m_storeThread = thread;
            m_commits->setStoreThread(thread);
        } else {
            // The leases and ends go through the store's own connection, on
            // this event loop: slower, not less safe.
            delete thread;
        }
    }
    const int slots = qBound(1, jobs, qMax(1, m_total));
    // One holder for the run: a set leased ahead may go to any slot.
    const QString holder = QUuid::createUuid().toString(QUuid::WithoutBraces);
    for (int index = 0; index < slots; ++index) {
        Slot slot;
        slot.refresher = m_makeRefresher(this);
        slot.refresher->setLeaseHolder(holder);
        slot.refresher->setCommitQueue(m_commits);
        m_leaseLifetime = slot.refresher->leaseLifetime();
        connect(slot.refresher, &TokenRefresher::refreshSuccess, this,
                [this, index](const QString &client, const QString &service) {
                    onResult(index, client, service, Result::Renewed, RenewalCause::Renewed, QString());
                });
        connect(slot.refresher, &TokenRefresher::renewedElsewhere, this,
                [this, index](const QString &client, const QString &service) {
                    onResult(index, client, service, Result::RenewedElsewhere, RenewalCause::Renewed, QString());
                });
        connect(
            slot.refresher, &TokenRefresher::refreshFailed, this,
            [this, index](const QString &client, const QString &service, const QString &message, RenewalCause cause) {
                onResult(index, client, service, Result::Failed, cause, message);
            });
        // The slot is free once the answer is in: its end is written with
        // others' while the slot's next request is on its way.
        connect(slot.refresher, &TokenRefresher::endQueued, this,
                [this, index](const QString &client, const QString &service) { freeSlot(index, client, service); });
        m_slots.append(slot);
    }
    for (int index = 0; index < slots; ++index)
        startNext(index);
    if (m_total == 0)
        Q_EMIT finished();
}

void RenewalRun::leaseAhead()
{
    if (m_leasing)
        return;
    // Enough for every slot and one group more, so a slot that comes free
    // finds a leased set without waiting for a commit.
    const int wanted =
        std::min<int>({kLeaseGroup, int(m_waiting.size()), int(m_slots.size()) + kLeaseGroup - int(m_leased.size())});
    if (wanted <= 0)
        return;
    const QList<Set> group = m_waiting.mid(0, wanted);
    m_waiting.remove(0, wanted);
    QList<QPair<QString, QString>> keys;
    for (const Set &set : group)
        keys.append({set.client, set.service});
    // Taken no earlier than now: a lease's age is never underestimated.
    const qint64 takenAt = QDateTime::currentMSecsSinceEpoch();
    const QString holder = m_slots.first().refresher->leaseHolder();
    const int lifetime = m_leaseLifetime;
    if (!m_storeThread) {
        leased(group, m_store->takeRenewalLeases(keys, holder, lifetime), takenAt);
        return;
    }
    m_leasing = true;
    m_storeThread->call<QList<CredentialStore::TakenLease>>(
        [keys, holder, lifetime](CredentialStore &store) { return store.takeRenewalLeases(keys, holder, lifetime); },
        this,
        [this, group, takenAt](const QList<CredentialStore::TakenLease> &leases) {
            m_leasing = false;
            leased(group, leases, takenAt);
            for (int slot = 0; slot < int(m_slots.size()); ++slot)
                startNext(slot);
        });
}

void RenewalRun::leased(const QList<Set> &group, const QList<CredentialStore::TakenLease> &leases, qint64 takenAt)
{
    for (qsizetype index = 0; index < group.size(); ++index)
        m_leased.append({group.at(index), leases.at(index), takenAt});
}

void RenewalRun::startNext(int slot)
{
    // A renewal that ends before anything was sent reports through the commit
    // queue, from the event loop; the guard keeps any call that still lands
    // here while this loop runs from recursing.
    Slot &current = m_slots[slot];
    if (current.starting)
        return;
    current.starting = true;
    while (!current.busy && (!m_leased.isEmpty() || !m_waiting.isEmpty())) {
        if (m_leased.isEmpty())
            leaseAhead();
        if (m_leased.isEmpty())
            break; // the slot starts when the leases on their way arrive
        const Leased next = m_leased.takeFirst();
        if (next.lease.state == CredentialStore::LeaseState::Taken
            && QDateTime::currentMSecsSinceEpoch() - next.takenAt > kLeaseFreshMs) {
            m_waiting.prepend(next.set); // taken again with the next group
            continue;
        }
        current.busy = true;
        current.client = next.set.client;
        current.service = next.set.service;
        current.refresher->renewWithLease(next.set.client, next.set.service, m_brokerUrl, next.set.accessToken,
                                          next.set.refreshToken, next.lease, next.takenAt);
    }
    current.starting = false;
    if (int(m_leased.size()) < int(m_slots.size()) && !m_waiting.isEmpty())
        leaseAhead();
}

void RenewalRun::freeSlot(int slot, const QString &client, const QString &service)
{
    Slot &current = m_slots[slot];
    if (!current.busy || current.client != client || current.service != service)
        return;
    current.busy = false;
    startNext(slot);
}

void RenewalRun::onResult(int slot, const QString &client, const QString &service, Result result, RenewalCause cause,
                          const QString &message)
{
    const QPair<QString, QString> key{client, service};
    if (m_ended.contains(key))
        return;
    m_ended.insert(key);
    ++m_done;
    Q_EMIT setFinished(client, service, result, cause, message);
    freeSlot(slot, client, service);
    if (m_done == m_total)
        Q_EMIT finished();
}

} // namespace skills
