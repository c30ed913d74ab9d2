#ifndef SKILLS_SERVICECREDENTIAL_H
#define SKILLS_SERVICECREDENTIAL_H

#include <QString>

namespace skills {

/*! \brief One service's credential set for one client.
 *
 * Plain value; an empty text means "no value". Every member has its row in
 * CredentialFields, where its column, key, label and secrecy are kept.
 */
struct ServiceCredential
{
    QString clientId;
    QString clientSecret;
    QString refreshToken;
    QString accessToken;
    QString expiresAt;
    QString tenantId;
    QString scope;
    QString tokenType;
    QString idToken;
    QString region;
    QString environment;
    QString endpoint;
    QString realmId;
};

/*! Field by field, over the field table (CredentialFields), so a field added
 *  there is compared too. */
bool operator==(const ServiceCredential &a, const ServiceCredential &b);
inline bool operator!=(const ServiceCredential &a, const ServiceCredential &b)
{
    return !(a == b);
}

} // namespace skills

#endif
