#include "tallyforge/renewalrun.h"

#include "skills/tokenrefresher.h"

namespace tallyforge {

RenewalRun::RenewalRun(const RefresherFactory &makeRefresher, const QString &brokerUrl, QObject *parent)
    : QObject(parent)
    , m_makeRefresher(makeRefresher)
    , m_brokerUrl(brokerUrl)
{
}

void RenewalRun::start(const QList<Set> &sets, int jobs)
{
    m_waiting = sets;
    m_total = int(sets.size());
    const int slots = qBound(1, jobs, qMax(1, m_total));
    for (int index = 0; index < slots; ++index) {
        Slot slot;
        slot.refresher = m_makeRefresher(this);
        connect(slot.refresher, &skills::TokenRefresher::refreshSuccess, this,
                [this, index](const QString &client, const QString &service) {
                    onResult(index, client, service, true, QString());
                });
        connect(slot.refresher, &skills::TokenRefresher::refreshFailed, this,
                [this, index](const QString &client, const QString &service, const QString &message) {
                    onResult(index, client, service, false, message);
                });
        m_slots.append(slot);
    }
    for (int index = 0; index < slots; ++index)
        startNext(index);
    if (m_total == 0)
        Q_EMIT finished();
}

void RenewalRun::startNext(int slot)
{
    // A renewal that cannot even be sent reports inside refreshTokens(); its
    // onResult() then lands here again while this loop runs, and the loop
    // starts the next set instead of a recursion one level per such set.
    Slot &current = m_slots[slot];
    if (current.starting)
        return;
    current.starting = true;
    while (!current.busy && !m_waiting.isEmpty()) {
        current.busy = true;
        current.current = m_waiting.takeFirst();
        const Set set = current.current;
        current.refresher->refreshTokens(set.first, set.second, m_brokerUrl);
    }
    current.starting = false;
}

void RenewalRun::onResult(int slot, const QString &client, const QString &service, bool ok, const QString &message)
{
    if (!m_slots[slot].busy || m_slots[slot].current != Set(client, service))
        return;
    m_slots[slot].busy = false;
    ++m_done;
    if (!ok)
        ++m_failures;
    Q_EMIT setFinished(client, service, ok, message);
    startNext(slot);
    if (m_done == m_total)
        Q_EMIT finished();
}

} // namespace tallyforge
