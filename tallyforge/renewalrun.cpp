/*
 * Renews sets through a fixed number of slots, each with its own refresher. start() fills the
 * queue and builds the slots, and startNext() hands a free slot the next waiting set. Each
 * refresher outcome reaches onResult() by slot index; onResult() counts it, emits setFinished()
 * and refills the slot.
 */
#include "tallyforge/renewalrun.h"

#include "skills/tokenrefresher.h"

using skills::RenewalCause;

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
    // The slot count lies between 1 and the set count. With 10 sets and jobs 4 there are 4 slots;
    // with 2 sets and jobs 4 there are 2; with no sets there is 1.
    const int slots = qBound(1, jobs, qMax(1, m_total));
    for (int index = 0; index < slots; ++index) {
        Slot slot;
        slot.refresher = m_makeRefresher(this);
        connect(slot.refresher, &skills::TokenRefresher::refreshSuccess, this,
                [this, index](const QString &client, const QString &service) {
                    onResult(index, client, service, Result::Renewed, RenewalCause::Renewed, QString());
                });
        connect(slot.refresher, &skills::TokenRefresher::renewedElsewhere, this,
                [this, index](const QString &client, const QString &service) {
                    onResult(index, client, service, Result::RenewedElsewhere, RenewalCause::Renewed, QString());
                });
        connect(slot.refresher, &skills::TokenRefresher::refreshFailed, this,
                [this, index](const QString &client, const QString &service, const QString &message,
                              RenewalCause cause) { onResult(index, client, service, Result::Failed, cause, message); });
        m_slots.append(slot);
    }
    for (int index = 0; index < slots; ++index)
        startNext(index);
    // With no sets no result can ever arrive, so finished() is emitted here.
    if (m_total == 0)
        Q_EMIT finished();
}

void RenewalRun::startNext(int slot)
{
    // A renewal that cannot even be sent reports inside the refresher's call;
    // its onResult() then lands here again while this loop runs, and the loop
    // starts the next set instead of a recursion one level per such set.
    Slot &current = m_slots[slot];
    // When a nested call lands here, it only returns; the outer loop sees busy cleared and takes
    // the next set.
    if (current.starting)
        return;
    current.starting = true;
    while (!current.busy && !m_waiting.isEmpty()) {
        const Set set = m_waiting.takeFirst();
        current.busy = true;
        current.client = set.client;
        current.service = set.service;
        current.refresher->renewIfUnchanged(set.client, set.service, m_brokerUrl, set.accessToken, set.refreshToken);
    }
    current.starting = false;
}

void RenewalRun::onResult(int slot, const QString &client, const QString &service, Result result, RenewalCause cause,
                          const QString &message)
{
    Slot &current = m_slots[slot];
    // A result for anything but this slot's current set is ignored, so each set is counted once.
    if (!current.busy || current.client != client || current.service != service)
        return;
    current.busy = false;
    ++m_done;
    Q_EMIT setFinished(client, service, result, cause, message);
    startNext(slot);
    if (m_done == m_total)
        Q_EMIT finished();
}

} // namespace tallyforge
