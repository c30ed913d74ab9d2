/*
 * Chooses the Xero client ID and secret a credential set renews with, preferring the pair stored
 * with the set and falling back to XERO_CLIENT_ID and XERO_CLIENT_SECRET.
 */
#include "skills/services/xeroappcredentials.h"

#include "skills/store/servicecredential.h"

#include <QtGlobal>

namespace skills {

XeroAppCredentials XeroAppCredentials::fromEnvironment()
{
    // Unset variables read as empty strings, so either member may be empty.
    return {qEnvironmentVariable("XERO_CLIENT_ID"), qEnvironmentVariable("XERO_CLIENT_SECRET")};
}

XeroAppCredentials XeroAppCredentials::forSet(const ServiceCredential &set, QString *refusal)
{
    if (!set.clientId.isEmpty() && !set.clientSecret.isEmpty())
        return {set.clientId, set.clientSecret};
    const XeroAppCredentials environment = fromEnvironment();
    if (!set.clientId.isEmpty()) {
        // Example: stored ID A with the variable unset or A gives A and the environment's secret,
        // which may be empty; the variable naming B is refused.
        if (environment.clientId.isEmpty() || environment.clientId == set.clientId)
            return {set.clientId, environment.clientSecret};
        if (refusal) {
            *refusal = tr("The set's Xero client ID is stored without its secret, and XERO_CLIENT_ID names another "
                          "app, whose secret cannot be this one's; store the set's client secret, or set "
                          "XERO_CLIENT_ID to the stored ID");
        }
        return {};
    }
    if (environment.clientId.isEmpty()) {
        if (refusal)
            *refusal = tr("XERO_CLIENT_ID not configured, and no Xero client ID is stored with the set");
        return {};
    }
    // With no ID stored, a stored secret alone is ignored and the environment's pair is used as it
    // is.
    return environment;
}

} // namespace skills
