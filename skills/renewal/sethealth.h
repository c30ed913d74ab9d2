#ifndef SKILLS_SETHEALTH_H
#define SKILLS_SETHEALTH_H

#include "skills/store/credentialstore.h"
#include "skills/common/renewalcause.h"
#include "skills/store/servicecredential.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

namespace skills {

/*! \brief The health of one client's credential set at one moment: whether
 *  its access token is due, whether it can be renewed without a person, how
 *  its renewals have been going, and whether a person is needed now.
 *
 * A plain value computed from what is stored, so every report and every
 * renewal run judges a set alike and a test can feed it any clock.
 *
 * A failed renewal only counts while it stands: new tokens from any writer
 * end it, and so does a passing live check for a temporary failure. A
 * temporary failure (or a lost answer) needs nobody while the access token
 * still works and for a grace period after; only a dead grant or refused app
 * credentials need a person at once.
 */
class SetHealth
{
    Q_DECLARE_TR_FUNCTIONS(skills::SetHealth)

public:
    enum class Access {
        NotConnected, // app credentials only, or no token at all
        Missing,      // a refresh token but no access token
        Unknown,      // an access token without a readable expiry
        Valid,
        Expiring, // valid now, but expires within the margin asked for
        Expired,
    };
    enum class Route { None, Direct, Broker, BrokerWithApiKey };
    enum class State {
        Ok,
        Expiring,              // due, and a renewal run will see to it
        Retrying,              // renewals fail for now; a later try may work
        InDoubt,               // a renewal's answer was lost
        NeedsReconnect,        // the grant is dead: a new sign-in
        AppCredentialsRefused, // the app's ID or secret, or the broker's key
        CannotRenew,           // due, and nothing here can renew it
        NotConnected,
    };

    /*! What the judgement depends on besides the set. */
    struct Judgement
    {
        QDateTime now;              // UTC
        qint64 marginSeconds = 0;   // "expiring" means within this
        qint64 graceSeconds = 3600; // how long a temporary failure may last
        bool hasApiKey = false;     // how broker sets renew
        QString xeroClientId;       // the environment's; else the stored one
    };

    /*! Xero drops a refresh token left unused this long. */
    static constexpr qint64 kXeroRefreshTokenLifetimeDays = 60;
    /*! status warns about a Xero refresh token older than this. */
    static constexpr qint64 kXeroRefreshTokenWarningDays = 50;
    /*! After a lost answer Xero still takes the refresh token it replaced this
     *  long, so a retry within it cannot strand the set. */
    static constexpr qint64 kXeroRetryWindowSeconds = 30 * 60;

    QString client;
    QString service;
    Access access = Access::NotConnected;
    QDateTime expiresAt; // UTC; invalid when unknown
    qint64 secondsLeft = 0;
    bool hasRefreshToken = false;
    Route route = Route::None;
    QString cannotRenew; // why it cannot be renewed; empty when it can
    std::optional<CredentialStore::RenewalRecord> lastRenewal;
    QDateTime refreshTokenAt; // UTC; invalid when unknown
    State state = State::NotConnected;
    /*! For an in-doubt Xero set, until when a retry can still use the old
     *  refresh token; invalid otherwise. */
    QDateTime retryWindowEndsAt;
    /*! Notes that change no exit status (for now: an ageing Xero refresh token). */
    QStringList warnings;

    /*! Judges \a set with its last renewal and token receipt. */
    static SetHealth of(const CredentialStore::SetSummary &set,
                        const std::optional<CredentialStore::RenewalRecord> &lastRenewal,
                        const QDateTime &refreshTokenAt, const Judgement &judgement);
    /*! The same judgement of a loaded set. */
    static SetHealth of(const QString &client, const QString &service, const ServiceCredential &set,
                        const std::optional<CredentialStore::RenewalRecord> &lastRenewal,
                        const QDateTime &refreshTokenAt, const Judgement &judgement);

    bool connected() const { return access != Access::NotConnected; }
    bool renewable() const { return connected() && cannotRenew.isEmpty(); }
    /*! The access token is missing, expired or expiring. */
    bool due() const { return access == Access::Missing || access == Access::Expired || access == Access::Expiring; }
    /*! The last renewal failed and nothing has ended that failure since. */
    bool failureStands() const;
    /*! Only a person can bring the set back, now. */
    bool needsPerson() const { return !m_problem.isEmpty(); }
    /*! Why needsPerson() holds, as a sentence; empty when it does not. */
    QString problem() const { return m_problem; }

    /*! A time as every text for people shows it: local, to the minute. */
    static QString timeText(const QDateTime &when);

    QString accessText() const; // for people
    QString routeText() const;
    static QString accessKey(Access access); // for documents
    static QString routeKey(Route route);
    static QString stateKey(State state);
    static QString stateName(State state);

private:
    void judge(const Judgement &judgement);

    QString m_problem;
};

} // namespace skills

#endif
