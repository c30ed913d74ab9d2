#ifndef TALLYFORGE_SETSTATUS_H
#define TALLYFORGE_SETSTATUS_H

#include "skills/credentialstore.h"
#include "skills/servicecredential.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QString>

#include <optional>

namespace tallyforge {

class JsonStreamWriter;

/*! \brief The health of one client's credential set at one moment: whether its
 *  access token is due, whether it can be renewed without a person, and how
 *  its last renewal went.
 *
 * A plain value computed from what is stored, so status and renew judge a set
 * alike and a test can feed it any clock.
 */
class SetStatus
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::SetStatus)

public:
    enum class Access {
        NotConnected, // app credentials only, or no token at all
        Missing,      // a refresh token but no access token
        Unknown,      // an access token without a readable expiry
        Valid,
        Expiring,     // valid now, but expires within the margin asked for
        Expired,
    };
    enum class Route { None, Direct, Broker, BrokerWithApiKey };

    QString client;
    QString service;
    Access access = Access::NotConnected;
    QDateTime expiresAt; // UTC; invalid when unknown
    qint64 secondsLeft = 0;
    bool hasRefreshToken = false;
    Route route = Route::None;
    QString cannotRenew; // why it cannot be renewed; empty when it can
    std::optional<skills::CredentialStore::RenewalRecord> lastRenewal;

    /*! Judges \a set at \a now; "expiring" means within \a marginSeconds. \a hasApiKey
     *  and \a xeroClientId (the environment's) tell how it would renew. */
    static SetStatus of(const QString &client, const QString &service, const skills::ServiceCredential &set,
                        const QDateTime &now, qint64 marginSeconds, bool hasApiKey, const QString &xeroClientId,
                        const std::optional<skills::CredentialStore::RenewalRecord> &lastRenewal);
    /*! The same judgement from what a health report reads: no token needed. */
    static SetStatus of(const skills::CredentialStore::SetSummary &set, const QDateTime &now, qint64 marginSeconds,
                        bool hasApiKey, const QString &xeroClientId,
                        const std::optional<skills::CredentialStore::RenewalRecord> &lastRenewal);

    bool connected() const { return access != Access::NotConnected; }
    bool renewable() const { return connected() && cannotRenew.isEmpty(); }
    /*! The access token is missing, expired or expiring. */
    bool due() const { return access == Access::Missing || access == Access::Expired || access == Access::Expiring; }
    /*! Only a person can bring the set back: it is due and cannot be renewed, or
     *  its last renewal failed. */
    bool needsPerson() const;
    /*! Why needsPerson() holds, as a sentence; empty when it does not. */
    QString problem() const;

    QString accessText() const;      // for people
    QString routeText() const;
    static QString accessKey(Access access); // for the JSON document
    static QString routeKey(Route route);

    /*! Writes the set as one element of the status document. */
    void writeJson(JsonStreamWriter &json) const;
};

} // namespace tallyforge

#endif
