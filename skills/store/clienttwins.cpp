#include "skills/store/clienttwins.h"

#include "skills/store/credentialstore.h"

namespace skills {

QStringList ClientTwins::of(const CredentialStore &store, const QString &name)
{
    if (store.findClient(name, Qt::CaseSensitive))
        return {};
    // Every client is looked at: "acme" and "ACME" may both be stored, and
    // the store's index knows letter case, not encodings.
    const QString wanted = key(name);
    QStringList twins;
    for (const ClientProfile &client : store.clients()) {
        if (key(client.name) == wanted)
            twins.append(client.name);
    }
    return twins;
}

QString ClientTwins::key(const QString &name)
{
    return name.toCaseFolded().normalized(QString::NormalizationForm_C);
}

} // namespace skills
