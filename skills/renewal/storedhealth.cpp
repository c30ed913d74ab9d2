#include "skills/renewal/storedhealth.h"

#include "skills/store/credentialstore.h"

#include <QHash>
#include <QPair>

namespace skills {

QList<SetHealth> StoredHealth::read(const CredentialStore &store, const SetHealth::Judgement &judgement,
                                    QString *error)
{
    QString failure;
    const QHash<QPair<QString, QString>, QDateTime> receipts = store.refreshTokenTimes(&failure);
    QHash<QPair<QString, QString>, RenewalRecord> records;
    if (failure.isEmpty()) {
        for (const RenewalRecord &record : store.lastRenewals(&failure))
            records.insert({record.client, record.service}, record);
    }
    const QList<CredentialStore::SetSummary> stored =
        failure.isEmpty() ? store.setSummaries(&failure) : QList<CredentialStore::SetSummary>();
    if (!failure.isEmpty()) {
        if (error)
            *error = failure;
        return {};
    }
    QList<SetHealth> sets;
    sets.reserve(stored.size());
    for (const CredentialStore::SetSummary &set : stored) {
        const auto record = records.constFind({set.client, set.service});
        sets.append(SetHealth::of(set,
                                  record == records.cend() ? std::nullopt
                                                           : std::optional<RenewalRecord>(record.value()),
                                  receipts.value({set.client, set.service}), judgement));
    }
    return sets;
}

} // namespace skills
