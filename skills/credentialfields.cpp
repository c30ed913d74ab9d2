/*
 * Keeps the thirteen ServiceCredential fields in one table of member pointer, translated label and
 * secret flag. lostFields() and secretValues() walk that table, so adding a field to all() is
 * enough for both of them to cover it.
 */
#include "skills/credentialfields.h"

namespace skills {

QList<CredentialFields::Field> CredentialFields::all()
{
    return {
        {&ServiceCredential::clientId, tr("Client ID"), false},
        {&ServiceCredential::clientSecret, tr("Client secret"), true},
        {&ServiceCredential::refreshToken, tr("Refresh token"), true},
        {&ServiceCredential::accessToken, tr("Access token"), true},
        {&ServiceCredential::expiresAt, tr("Expires at"), false},
        {&ServiceCredential::tenantId, tr("Tenant ID"), false},
        {&ServiceCredential::scope, tr("Scope"), false},
        {&ServiceCredential::tokenType, tr("Token type"), false},
        {&ServiceCredential::idToken, tr("ID token"), true},
        {&ServiceCredential::region, tr("Region"), false},
        {&ServiceCredential::environment, tr("Environment"), false},
        {&ServiceCredential::endpoint, tr("Endpoint"), false},
        {&ServiceCredential::realmId, tr("Realm ID"), false},
    };
}

QStringList CredentialFields::lostFields(const ServiceCredential &stored, const ServiceCredential &replacement)
{
    QStringList lost;
    for (const Field &field : all()) {
        const QString &old = stored.*(field.member);
        // A field that is empty in the stored set is never lost, and neither is one the
        // replacement sets to the same value; a stored scope "a b" replaced by an empty scope adds
        // "Scope".
        if (!old.isEmpty() && old != replacement.*(field.member))
            lost.append(field.label);
    }
    return lost;
}

QStringList CredentialFields::secretValues(const ServiceCredential &set)
{
    QStringList values;
    for (const Field &field : all()) {
        // Values are added whether empty or not, one for each secret field, which makes four in
        // all.
        if (field.secret)
            values.append(set.*(field.member));
    }
    return values;
}

} // namespace skills
