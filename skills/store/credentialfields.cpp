/*
 * Holds one table of ServiceCredential's thirteen string members and answers every per-field
 * question from it: lookup by member or by key, translated labels for each view, the SQL column
 * list, which values a replacement would lose, the secret values, and equality of two sets. Every
 * function walks kFields from first to last, so the table's order is the column order and the
 * order in which labels and values come out.
 */
#include "skills/store/credentialfields.h"

#include <algorithm>

namespace skills {

namespace {

// Marks each label for translation without translating it; label() translates at run time in the
// skills::CredentialFields context, which must match the one named here.
#define FIELD_LABEL(text) QT_TRANSLATE_NOOP("skills::CredentialFields", text)

// Each row gives the member, its name, its column and key, the plain label, the Details and Setup
// labels (null where the plain label serves) and whether it is secret.
constexpr std::array<CredentialFields::Field, CredentialFields::Count> kFields = {{
    {&ServiceCredential::clientId, "clientId", "client_id", FIELD_LABEL("Client ID"), nullptr, nullptr, false},
    {&ServiceCredential::clientSecret, "clientSecret", "client_secret", FIELD_LABEL("Client secret"), nullptr,
     FIELD_LABEL("Client Secret"), true},
    {&ServiceCredential::refreshToken, "refreshToken", "refresh_token", FIELD_LABEL("Refresh token"), nullptr,
     FIELD_LABEL("Refresh Token"), true},
    {&ServiceCredential::accessToken, "accessToken", "access_token", FIELD_LABEL("Access token"), nullptr, nullptr,
     true},
    {&ServiceCredential::expiresAt, "expiresAt", "expires_at", FIELD_LABEL("Expires at"),
     FIELD_LABEL("Access token expires"), nullptr, false},
    {&ServiceCredential::tenantId, "tenantId", "tenant_id", FIELD_LABEL("Tenant ID"), FIELD_LABEL("Xero tenant"),
     nullptr, false},
    {&ServiceCredential::scope, "scope", "scope", FIELD_LABEL("Scope"), nullptr, nullptr, false},
    {&ServiceCredential::tokenType, "tokenType", "token_type", FIELD_LABEL("Token type"), nullptr, nullptr, false},
    {&ServiceCredential::idToken, "idToken", "id_token", FIELD_LABEL("ID token"), nullptr, nullptr, true},
    {&ServiceCredential::region, "region", "region", FIELD_LABEL("Region"), nullptr, nullptr, false},
    {&ServiceCredential::environment, "environment", "environment", FIELD_LABEL("Environment"), nullptr, nullptr,
     false},
    {&ServiceCredential::endpoint, "endpoint", "endpoint", FIELD_LABEL("Endpoint"), FIELD_LABEL("Deputy endpoint"),
     nullptr, false},
    {&ServiceCredential::realmId, "realmId", "realm_id", FIELD_LABEL("Realm ID"), nullptr, nullptr, false},
}};

#undef FIELD_LABEL

// A member added to the set without a row here would be silently left out of
// the store, the export and every comparison.
static_assert(sizeof(ServiceCredential) == CredentialFields::Count * sizeof(QString),
              "every member of ServiceCredential has its row in the field table");

} // namespace

const std::array<CredentialFields::Field, CredentialFields::Count> &CredentialFields::all()
{
    return kFields;
}

const CredentialFields::Field &CredentialFields::of(Member member)
{
    const auto found =
        std::find_if(kFields.cbegin(), kFields.cend(), [member](const Field &field) { return field.member == member; });
    // Release builds skip this check and would dereference the end, so of() must only be given a
    // member that has a row.
    Q_ASSERT(found != kFields.cend());
    return *found;
}

const CredentialFields::Field *CredentialFields::withKey(const QString &key)
{
    for (const Field &field : kFields) {
        // Keys compare exactly, letter case included: "client_id" matches, "Client_ID" does not.
        if (key == QLatin1String(field.key))
            return &field;
    }
    return nullptr;
}

QString CredentialFields::label(const Field &field, View view)
{
    const char *text = field.label;
    // A view whose own label is null falls back to the plain one: Details gives "Client ID" for
    // clientId but "Access token expires" for expiresAt.
    if (view == View::Details && field.detailsLabel)
        text = field.detailsLabel;
    else if (view == View::Setup && field.setupLabel)
        text = field.setupLabel;
    return tr(text);
}

const QString &CredentialFields::columnList()
{
    // Built on the first call and kept; the table never changes, so neither does the result, which
    // begins "client_id, client_secret, refresh_token".
    static const QString columns = [] {
        QStringList keys;
        for (const Field &field : kFields)
            keys.append(QLatin1String(field.key));
        return keys.join(QStringLiteral(", "));
    }();
    return columns;
}

QStringList CredentialFields::lostFields(const ServiceCredential &stored, const ServiceCredential &replacement)
{
    QStringList lost;
    for (const Field &field : kFields) {
        const QString &old = stored.*(field.member);
        // A field that is empty in stored is never lost; one whose value changes or is cleared is.
        // Stored scope "a" against an empty replacement scope lists "Scope".
        if (!old.isEmpty() && old != replacement.*(field.member))
            lost.append(label(field));
    }
    return lost;
}

QStringList CredentialFields::secretValues(const ServiceCredential &set)
{
    QStringList values;
    for (const Field &field : kFields) {
        // Empty secrets are appended too, so the list always has one entry for each of the four
        // secret fields.
        if (field.secret)
            values.append(set.*(field.member));
    }
    return values;
}

bool operator==(const ServiceCredential &a, const ServiceCredential &b)
{
    // Equality is exactly the table's fields, each compared as QString compares, letter case
    // included.
    return std::all_of(kFields.cbegin(), kFields.cend(),
                       [&a, &b](const CredentialFields::Field &field) { return a.*field.member == b.*field.member; });
}

} // namespace skills
