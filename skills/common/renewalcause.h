// Layer skills/common: Qt Core only; includes nothing else of skills.
#ifndef SKILLS_RENEWALCAUSE_H
#define SKILLS_RENEWALCAUSE_H

#include <QCoreApplication>
#include <QMetaType>
#include <QString>

namespace skills {

/*! \brief Why a renewal (or a connection check) ended as it did: what the
 *  operator has to do about it depends on the cause, not on the words.
 *
 * Renewed: new tokens are stored. NeedsReconnect: the grant is dead
 * (`invalid_grant`); only a new sign-in helps. AppCredentialsRefused: the
 * service refused the client ID or secret, or the broker the API key or its
 * account; a person fixes those, a sign-in does not. Temporary: no answer, a
 * time-out, a refused connection, 429, 5xx or `temporarily_unavailable`; a
 * later try may work. InDoubt: the request went out and its answer was lost,
 * so the service may have rotated the refresh token.
 */
enum class RenewalCause { Renewed, NeedsReconnect, AppCredentialsRefused, Temporary, InDoubt };

class RenewalCauses
{
    Q_DECLARE_TR_FUNCTIONS(skills::RenewalCauses)

public:
    /*! The key the status document and the renewal log use: "renewed",
     *  "needs_reconnect", "app_credentials_refused", "temporary", "in_doubt". */
    static QString key(RenewalCause cause);
    /*! The cause a key names; \a known false (and Temporary) for any other text. */
    static RenewalCause fromKey(const QString &key, bool *known = nullptr);
    /*! For people: "renewed", "needs reconnect", "app credentials refused",
     *  "temporary failure", "answer lost". */
    static QString name(RenewalCause cause);
    /*! Whether only a person can bring the set back. */
    static bool needsPerson(RenewalCause cause)
    {
        return cause == RenewalCause::NeedsReconnect || cause == RenewalCause::AppCredentialsRefused;
    }
};

} // namespace skills

Q_DECLARE_METATYPE(skills::RenewalCause)

#endif
