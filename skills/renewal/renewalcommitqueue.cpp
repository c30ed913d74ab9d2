#include "skills/renewal/renewalcommitqueue.h"

#include "skills/store/storethread.h"

#include <QDateTime>
#include <QTimer>

#include <algorithm>

namespace skills {

RenewalCommitQueue::RenewalCommitQueue(CredentialStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_timer(new QTimer(this))
{
    m_timer->setSingleShot(true);
    connect(m_timer, &QTimer::timeout, this, &RenewalCommitQueue::flush);
}

RenewalCommitQueue::~RenewalCommitQueue()
{
    // Tokens that arrived are stored even when the run is torn down early
    // (by the store thread before it ends, when there is one).
    flush();
}

void RenewalCommitQueue::setLimits(int maxSets, int maxDelayMs)
{
    m_maxSets = std::max(1, maxSets);
    m_maxDelayMs = std::max(0, maxDelayMs);
    schedule();
}

void RenewalCommitQueue::submit(const CredentialStore::RenewalEnd &end, qint64 commitBy, QObject *context,
                                const Done &done)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (m_entries.isEmpty()) {
        m_firstAt = now;
        m_earliestBy = 0;
    }
    if (commitBy > 0)
        m_earliestBy = m_earliestBy > 0 ? std::min(m_earliestBy, commitBy) : commitBy;
    m_entries.append({end, context, done});
    schedule();
}

void RenewalCommitQueue::schedule()
{
    if (m_entries.isEmpty()) {
        m_timer->stop();
        return;
    }
    // Always through the event loop, even when due now: a callback that
    // queues the next end must not find itself inside a flush.
    qint64 due = m_firstAt + m_maxDelayMs;
    if (m_earliestBy > 0)
        due = std::min(due, m_earliestBy);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const int wait = m_entries.size() >= m_maxSets ? 0 : int(std::clamp<qint64>(due - now, 0, m_maxDelayMs));
    if (!m_timer->isActive() || m_timer->remainingTime() > wait)
        m_timer->start(wait);
}

void RenewalCommitQueue::flush()
{
    m_timer->stop();
    QList<Entry> queued;
    queued.swap(m_entries);
    m_earliestBy = 0;
    for (qsizetype from = 0; from < queued.size(); from += m_maxSets) {
        const QList<Entry> group = queued.mid(from, m_maxSets);
        QList<CredentialStore::RenewalEnd> ends;
        ends.reserve(group.size());
        for (const Entry &entry : group)
            ends.append(entry.end);
        if (m_thread) {
            m_thread->call<QList<CredentialStore::EndResult>>(
                [ends](CredentialStore &store) { return store.finishRenewals(ends); }, this,
                [group](const QList<CredentialStore::EndResult> &results) { report(group, results); });
            continue;
        }
        // A callback may queue new ends: they wait for a group of their own.
        report(group, m_store->finishRenewals(ends));
    }
    schedule();
}

void RenewalCommitQueue::report(const QList<Entry> &group, const QList<CredentialStore::EndResult> &results)
{
    // Heard of only once written.
    for (qsizetype index = 0; index < group.size(); ++index) {
        if (group.at(index).context && group.at(index).done)
            group.at(index).done(results.at(index));
    }
}

} // namespace skills
