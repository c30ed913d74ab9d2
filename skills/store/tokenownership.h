#ifndef SKILLS_TOKENOWNERSHIP_H
#define SKILLS_TOKENOWNERSHIP_H

#include "skills/store/servicecredential.h"

#include <QCoreApplication>
#include <QString>

namespace skills {

/*! \brief Whose a set's tokens are: the app whose client ID the set names.
 *
 * A set's refresh and access tokens, and what came with them (expiry,
 * tenant, scope, token type, ID token, realm ID), were granted to one app.
 * A new secret for that app leaves them good; under another client ID they
 * are worthless, since that app never granted them, and the set has to be
 * connected again. A set stored without a client ID (a broker's connection)
 * names no app, so giving it one takes nothing from its tokens.
 */
class TokenOwnership
{
    Q_DECLARE_TR_FUNCTIONS(skills::TokenOwnership)

public:
    /*! Whether \a set holds a refresh or an access token. */
    static bool holdsTokens(const ServiceCredential &set);

    /*! Whether \a written names another app than \a stored: both client IDs
     *  given, and different. */
    static bool changesApp(const ServiceCredential &stored, const ServiceCredential &written);

    /*! What a setup writes over \a stored from \a entered (the app's ID and
     *  secret, its settings, perhaps a refresh token): \a entered and, while
     *  the app stays, the stored tokens too, an entered refresh token taking
     *  the stored one's place. For another app only what was entered. */
    static ServiceCredential writtenOver(const ServiceCredential &stored, const ServiceCredential &entered);

    /*! Whether \a after, written over \a before, is a connected set that lost
     *  its tokens with its app: one that must be connected again, not one
     *  that never was. */
    static bool dropsConnection(const ServiceCredential &before, const ServiceCredential &after);

    /*! What the renewal log keeps for a set that dropsConnection(). */
    static QString reconnectReason();
};

} // namespace skills

#endif
