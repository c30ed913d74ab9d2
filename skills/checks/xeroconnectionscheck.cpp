/*
 * Checks a Xero token by listing its connections and comparing them with the client's stored
 * tenant id. When no tenant is stored and exactly one is listed, that id is written into the
 * client profile through CredentialStore::updateClient(). judge() reads the profile from the store
 * itself, because the set passed to ask() is not kept.
 */
#include "skills/checks/xeroconnectionscheck.h"

#include "skills/store/clientprofile.h"
#include "skills/store/credentialstore.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QStringList>
#include <QUrl>

namespace skills {

namespace {

// Xero's tenant ids are GUIDs; anything else in a reply is not stored.
bool isPlausibleTenantId(const QString &id)
{
    // Anchored on both ends, this allows 1 to 64 letters, digits or hyphens and nothing else.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    return shape.match(id).hasMatch();
}

} // namespace

std::optional<CheckResult> XeroConnectionsCheck::ask(const ServiceCredential &set, const Done &done)
{
    const QString url = ServiceEndpoints::url(ServiceEndpoints::XeroApi);
    if (url.isEmpty())
        return result(CheckResult::Outcome::NotChecked, tr("The address of Xero is not a safe one; nothing was sent"));
    askWithToken(QUrl(url + QStringLiteral("/connections")), set.accessToken, done);
    return std::nullopt;
}

CheckResult XeroConnectionsCheck::judge(const QByteArray &body)
{
    const QJsonDocument document = QJsonDocument::fromJson(body);
    // A body that does not parse gives a null document, which is not an array either, so it ends
    // as Failed.
    if (!document.isArray())
        return result(CheckResult::Outcome::Failed, tr("Xero sent a reply that is not a list of connections"));
    QStringList ids;
    QStringList names;
    const QJsonArray connections = document.array();
    // An entry that is not an object still adds an empty id and name, so ids and names keep the
    // same positions and names.at(found) names the right organisation.
    for (const QJsonValue &value : connections) {
        const QJsonObject connection = value.toObject();
        ids.append(connection.value(QStringLiteral("tenantId")).toString());
        names.append(connection.value(QStringLiteral("tenantName")).toString());
    }
    const std::optional<ClientProfile> profile = m_store->clientForListedName(m_client);
    const QString stored = profile ? profile->services.value(ServiceCatalog::Xero).tenantId : QString();
    // With a tenant stored, only its presence counts: stored "B" with listed ids [A, B] gives
    // found 1 and Ok with the second name; if it is absent the check fails and lists what Xero
    // has.
    if (!stored.isEmpty()) {
        const qsizetype found = ids.indexOf(stored);
        if (found < 0) {
            return result(CheckResult::Outcome::Failed,
                          tr("Xero accepted the token, but the stored tenant %1 is not among its organisations (%2)")
                              .arg(stored, names.isEmpty() ? tr("none") : names.join(QStringLiteral(", "))));
        }
        return result(CheckResult::Outcome::Ok, tr("Xero lists the stored organisation %1").arg(names.at(found)),
                      names.at(found));
    }
    if (ids.isEmpty())
        return result(CheckResult::Outcome::Failed, tr("Xero accepted the token but lists no organisation for it"));
    // With several organisations and none stored, the token works but the reply cannot tell which
    // one is meant, so nothing is stored.
    if (ids.size() > 1) {
        return result(CheckResult::Outcome::Ok,
                      tr("Xero lists %1 organisations: %2; none is stored as this client's tenant")
                          .arg(QString::number(ids.size()), names.join(QStringLiteral(", "))),
                      names.join(QStringLiteral(", ")));
    }
    // Only an id that is about to be stored is tested for its shape.
    if (!isPlausibleTenantId(ids.first()))
        return result(CheckResult::Outcome::Failed, tr("Xero sent a tenant id that is not one"));
    return storeOnlyTenant(ids.first(), names.first());
}

CheckResult XeroConnectionsCheck::storeOnlyTenant(const QString &tenant, const QString &name)
{
    // One organisation: store it as the tenant, so later calls can name it.
    QString error;
    // The profile's stored name is the key; when the listed name no longer resolves, m_client
    // itself is used.
    const bool saved = m_store->updateClient(
        m_store->clientForListedName(m_client).value_or(ClientProfile{m_client, {}}).name,
        [&](ClientProfile &profile, bool exists, QString *why) {
            auto entry = profile.services.find(ServiceCatalog::Xero);
            // The entry is not created here: if the client or its Xero set is gone, the update is
            // refused with a reason that ends up in error.
            if (!exists || entry == profile.services.end()) {
                *why = tr("the credentials were removed meanwhile");
                return false;
            }
            entry->tenantId = tenant;
            return true;
        },
        &error);
    // The outcome stays Ok even when storing fails, because the token itself worked; only the
    // message differs.
    return result(CheckResult::Outcome::Ok,
                  saved ? tr("Xero lists one organisation, %1; its tenant id is now stored").arg(name)
                        : tr("Xero lists one organisation, %1; storing its tenant id failed: %2").arg(name, error),
                  name);
}

} // namespace skills
