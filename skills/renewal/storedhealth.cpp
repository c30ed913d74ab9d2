/*
 * Reads refresh-token times, last renewal records, abandoned leases and set summaries from the
 * store in that order, each read skipped once one has failed, then judges each stored set with
 * SetHealth::of. An abandoned lease overwrites, or creates, its set's record as an in-doubt
 * failure.
 */
#include "skills/renewal/storedhealth.h"

#include "skills/store/credentialstore.h"
#include "skills/store/leaserows.h"

#include <algorithm>

#include <QHash>
#include <QPair>

namespace skills {

QList<SetHealth> StoredHealth::read(const CredentialStore &store, const SetHealth::Judgement &judgement, QString *error)
{
    QString failure;
    const QHash<QPair<QString, QString>, QDateTime> receipts = store.refreshTokenTimes(&failure);
    QHash<QPair<QString, QString>, RenewalRecord> records;
    if (failure.isEmpty()) {
        for (const RenewalRecord &record : store.lastRenewals(&failure))
            records.insert({record.client, record.service}, record);
    }
    // A renewal that ended without writing its end may have been answered:
    // until a renewal writes one, the set is in doubt, whatever came before.
    if (failure.isEmpty()) {
        for (const LeaseInfo &lease : store.abandonedLeases(&failure)) {
            RenewalRecord &record = records[{lease.client, lease.service}];
            // Read before ok is overwritten: a record already failing keeps the earlier start, so
            // one failing since 09:00 with a lease expiring at 10:00 stays at 09:00; otherwise the
            // failure starts at the lease's expiry.
            const bool failing = !record.ok && record.failingSince.isValid();
            record.client = lease.client;
            record.service = lease.service;
            record.ok = false;
            record.cause = RenewalCause::InDoubt;
            record.renewedAt = lease.expiresAt;
            record.failingSince = failing ? std::min(record.failingSince, lease.expiresAt) : lease.expiresAt;
            record.message = LeaseRows::abandonedText({lease, QString(), true});
        }
    }
    const QList<CredentialStore::SetSummary> stored =
        failure.isEmpty() ? store.setSummaries(&failure) : QList<CredentialStore::SetSummary>();
    // Any failed read gives an empty list, with the message in error when it is given.
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return {};
    }
    QList<SetHealth> sets;
    sets.reserve(stored.size());
    for (const CredentialStore::SetSummary &set : stored) {
        // A set with no record gets std::nullopt, and one missing from receipts gets a default
        // QDateTime from value().
        const auto record = records.constFind({set.client, set.service});
        sets.append(
            SetHealth::of(set, record == records.cend() ? std::nullopt : std::optional<RenewalRecord>(record.value()),
                          receipts.value({set.client, set.service}), judgement));
    }
    return sets;
}

} // namespace skills
