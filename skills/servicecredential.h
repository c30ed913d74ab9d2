#ifndef SKILLS_SERVICECREDENTIAL_H
#define SKILLS_SERVICECREDENTIAL_H

#include <QString>

namespace skills {

/*! \brief One service's credential set for one client.
 *
 * Plain value. The field order is also the column order (from client_id on)
 * of every statement the credential store runs; an empty text means "no value".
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

    friend bool operator==(const ServiceCredential &a, const ServiceCredential &b)
    {
        return a.clientId == b.clientId && a.clientSecret == b.clientSecret
            && a.refreshToken == b.refreshToken && a.accessToken == b.accessToken
            && a.expiresAt == b.expiresAt && a.tenantId == b.tenantId && a.scope == b.scope
            && a.tokenType == b.tokenType && a.idToken == b.idToken && a.region == b.region
            && a.environment == b.environment && a.endpoint == b.endpoint
            && a.realmId == b.realmId;
    }
    friend bool operator!=(const ServiceCredential &a, const ServiceCredential &b) { return !(a == b); }
};

} // namespace skills

#endif
