#ifndef SKILLS_TOKENREPLYPARSER_H
#define SKILLS_TOKENREPLYPARSER_H

#include "skills/common/renewalcause.h"
#include "skills/net/requestsender.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QString>

#include <optional>

namespace skills {

struct ServiceCredential;

/*! \brief What one token renewal reply says: either the message the renewal
 *  fails with and why, or the values to write into the stored credential set.
 */
struct TokenReply
{
    /*! Non-empty when the renewal failed; nothing is to be written then. */
    QString error;
    /*! Renewed, or why the renewal failed. */
    RenewalCause cause = RenewalCause::Renewed;

    QString accessToken;
    /*! Empty: keep the stored refresh token. */
    QString refreshToken;
    /*! Empty: keep the stored expiry (a broker reply without a usable one),
     *  unless setsTokenDetails. */
    QString expiresAt;

    /*! Xero's replies replace the expiry, scope, token type and id token as
     *  they are, empty or not; the broker's never touch the last three. */
    bool setsTokenDetails = false;
    QString scope;
    QString tokenType;
    QString idToken;

    bool setsEndpoint = false;
    QString endpoint;
    bool setsRealmId = false;
    QString realmId;

    bool failed() const { return cause != RenewalCause::Renewed; }

    /*! Writes what the reply renews into \a credential, keeping each stored
     *  value the reply leaves alone. */
    void applyTo(ServiceCredential &credential) const;
};

/*! \brief Reads the replies of Xero's token endpoint and of the OAuth broker's
 *  refresh operation, as TokenRefresher receives them, into a TokenReply.
 *
 * Pure functions of what arrived: no network, store or event loop is needed, so
 * replies from outside can be checked on their own. A failed reply's body is
 * read too: a token endpoint says in its RFC 6749 error object whether the
 * grant is dead, the app's credentials are wrong or it is only busy, and
 * that, not the status line, decides what the operator must do. Messages name
 * the service and quote its error code and description as plain text; they
 * are in TokenRefresher's translation context, where the user sees them.
 */
class TokenReplyParser
{
    Q_DECLARE_TR_FUNCTIONS(skills::TokenRefresher)

public:
    /*! A reply of Xero's token endpoint; \a now is the current UTC time,
     *  which "expires_in" counts from. */
    static TokenReply parseXeroReply(const RequestSender::Answer &answer, const QDateTime &now);

    /*! A reply of the broker's refresh operation for \a serviceName ("qbo" or
     *  "deputy"). */
    static TokenReply parseBrokerReply(const QString &serviceName, const RequestSender::Answer &answer,
                                       const QDateTime &now);

    /*! What an RFC 6749 section 5.2 error code means for the grant; none for
     *  a code that tells nothing by itself. */
    static std::optional<RenewalCause> causeOfOAuthError(const QString &code);
};

} // namespace skills

#endif
