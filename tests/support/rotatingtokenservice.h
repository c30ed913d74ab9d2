#ifndef TESTS_ROTATINGTOKENSERVICE_H
#define TESTS_ROTATINGTOKENSERVICE_H

#include "tests/support/standinserver.h"

#include <QString>

/*! \brief A token endpoint that rotates refresh tokens the way Xero and
 *  QuickBooks Online do: each grant issues a new refresh token and kills the
 *  one it was asked with, and a dead one is refused with "invalid_grant".
 *
 * Reads the refresh token from a form body (Xero) or a JSON body (the broker).
 * Answers after \a delayMs so that overlapping renewals really overlap.
 */
class RotatingTokenService
{
public:
    explicit RotatingTokenService(const QString &firstRefreshToken, int delayMs = 0);

    StandInServer::Handler handler();

    QString liveRefreshToken() const { return m_live; }
    QString lastAccessToken() const { return m_lastAccess; }
    int grants() const { return m_grants; }
    int refusals() const { return m_refusals; }

private:
    QString m_live;
    QString m_lastAccess;
    int m_delayMs;
    int m_grants = 0;
    int m_refusals = 0;
};

#endif
