#ifndef SKILLS_TOKENREPLYPARSER_H
#define SKILLS_TOKENREPLYPARSER_H

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QString>

namespace skills {

/*! \brief What one token renewal reply says: either the message the renewal
 *  fails with, or the values to write into the stored credential set.
 */
struct TokenReply
{
    /*! Non-empty when the renewal failed; nothing is to be written then. */
    QString error;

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

    /*! Set for every failure, whose message may be empty: a broker's 402
     *  reports its body as it is, and an empty body is still a failure. */
    bool isFailure = false;
    bool failed() const { return isFailure; }
};

/*! \brief Reads the replies of Xero's token endpoint and of the OAuth broker's
 *  refresh operation, as TokenRefresher receives them, into a TokenReply.
 *
 * Pure functions of what arrived: no network, store or event loop is needed, so
 * replies from outside can be checked on their own. Messages are in
 * TokenRefresher's translation context, where the user sees them.
 */
class TokenReplyParser
{
    Q_DECLARE_TR_FUNCTIONS(skills::TokenRefresher)

public:
    /*! A reply of Xero's token endpoint. \a failed and \a errorText are the
     *  reply's transport or HTTP error; \a now is the current UTC time, which
     *  "expires_in" counts from. */
    static TokenReply parseXeroReply(bool failed, const QString &errorText, const QByteArray &body,
                                     const QDateTime &now);

    /*! A reply of the broker's refresh operation for \a serviceName ("qbo" or
     *  "deputy"). \a httpStatus is 0 when the reply carried none. */
    static TokenReply parseBrokerReply(const QString &serviceName, bool failed, int httpStatus,
                                       const QByteArray &body, const QDateTime &now);
};

} // namespace skills

#endif
