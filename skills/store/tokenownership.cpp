/*
 * Decides what becomes of a set's tokens when its settings are written over. Normally the stored
 * grant fields (tokens, expiry, tenant, scope, token type, ID token, realm) are kept, and only the
 * app's settings come from the entry. When both sides name a client ID and the two differ, the
 * entered set replaces the stored one whole, and dropsConnection() then reports the lost tokens.
 */
#include "skills/store/tokenownership.h"

namespace skills {

namespace {

// Everything a grant brought; the rest of a set is the app and its settings.
constexpr QString ServiceCredential::*kGranted[] = {
    &ServiceCredential::refreshToken, &ServiceCredential::accessToken, &ServiceCredential::expiresAt,
    &ServiceCredential::tenantId,     &ServiceCredential::scope,       &ServiceCredential::tokenType,
    &ServiceCredential::idToken,      &ServiceCredential::realmId,
};

} // namespace

bool TokenOwnership::holdsTokens(const ServiceCredential &set)
{
    // A set counts as connected when it has either a refresh or an access token.
    return !set.refreshToken.isEmpty() || !set.accessToken.isEmpty();
}

bool TokenOwnership::changesApp(const ServiceCredential &stored, const ServiceCredential &written)
{
    // An empty ID on either side never counts as a change; stored "" and written "abc" keep the
    // tokens.
    return !stored.clientId.isEmpty() && !written.clientId.isEmpty() && stored.clientId != written.clientId;
}

ServiceCredential TokenOwnership::writtenOver(const ServiceCredential &stored, const ServiceCredential &entered)
{
    if (changesApp(stored, entered))
        return entered;
    ServiceCredential written = entered;
    for (const auto member : kGranted) {
        // Every grant field comes from the stored set, except that a refresh token typed into the
        // entry is kept in its place.
        if (member != &ServiceCredential::refreshToken || entered.refreshToken.isEmpty())
            written.*member = stored.*member;
    }
    return written;
}

bool TokenOwnership::dropsConnection(const ServiceCredential &before, const ServiceCredential &after)
{
    // True only for a client ID change that left a set that held tokens holding none.
    return changesApp(before, after) && holdsTokens(before) && !holdsTokens(after);
}

QString TokenOwnership::reconnectReason()
{
    return tr("The app's client ID changed; the tokens of the old one were dropped: reconnect the set");
}

} // namespace skills
