/*
 * Builds fake ServiceCredential records and name lists for tests.
 */
#include "tests/support/credentialbuilders.h"

namespace testdata {

skills::ServiceCredential fullCredential(const QString &tag)
{
    skills::ServiceCredential c;
    // With tag "a", clientId becomes "a-client-id" and clientSecret "a-fake-secret". Each field
    // gets a distinct suffix, so values never collide between fields.
    c.clientId = tag + QStringLiteral("-client-id");
    c.clientSecret = tag + QStringLiteral("-fake-secret");
    c.refreshToken = tag + QStringLiteral("-fake-refresh");
    c.accessToken = tag + QStringLiteral("-fake-access");
    c.expiresAt = QStringLiteral("2020-01-01T00:00:00Z");
    c.tenantId = tag + QStringLiteral("-tenant");
    c.scope = tag + QStringLiteral("-scope");
    c.tokenType = tag + QStringLiteral("-type");
    c.idToken = tag + QStringLiteral("-fake-id-token");
    c.region = tag + QStringLiteral("-region");
    c.environment = tag + QStringLiteral("-environment");
    c.endpoint = tag + QStringLiteral("-endpoint");
    c.realmId = tag + QStringLiteral("-realm");
    return c;
}

skills::ServiceCredential credential(const QString &clientId, const QString &secret)
{
    // All other fields keep their default-constructed values.
    skills::ServiceCredential c;
    c.clientId = clientId;
    c.clientSecret = secret;
    return c;
}

QStringList clientNames(const QList<skills::ClientProfile> &clients)
{
    QStringList names;
    // Keeps list order and duplicate names; an empty list gives an empty result.
    for (const skills::ClientProfile &client : clients)
        names << client.name;
    return names;
}

} // namespace testdata
