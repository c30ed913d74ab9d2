#ifndef TESTS_ROTATINGTOKENSERVICE_H
#define TESTS_ROTATINGTOKENSERVICE_H

#include "tests/support/standinserver.h"

#include <QElapsedTimer>
#include <QString>

/*! \brief A token endpoint that rotates refresh tokens the way Xero and
 *  QuickBooks Online do: each grant issues a new refresh token and kills the
 *  one it was asked with, and a dead one is refused with "invalid_grant".
 *
 * Reads the refresh token from a form body (Xero) or a JSON body (the broker).
 * A form grant must authenticate its client: with setClient(), an HTTP Basic
 * header of exactly that ID and secret (each form-decoded); without, at least
 * a client ID (Basic, or "client_id" in the body). Otherwise it is answered
 * 401 "invalid_client". A replaced refresh token is still granted for the
 * grace window, and the next setDropAfterRotating() grants rotate and then
 * close the connection without answering. Answers after \a delayMs so that
 * overlapping renewals really overlap.
 */
class RotatingTokenService
{
public:
    explicit RotatingTokenService(const QString &firstRefreshToken, int delayMs = 0);

    StandInServer::Handler handler();

    void setClient(const QString &clientId, const QString &clientSecret);
    void setGraceMs(qint64 msec) { m_graceMs = msec; }
    void setDropAfterRotating(int grants) { m_dropAfterRotating = grants; }

    QString liveRefreshToken() const { return m_live; }
    QString lastAccessToken() const { return m_lastAccess; }
    int grants() const { return m_grants; }
    int refusals() const { return m_refusals; }
    /*! Requests refused for their client authentication. */
    int clientRefusals() const { return m_clientRefusals; }

private:
    bool authenticated(const StandInServer::Request &request) const;

    QString m_live;
    QString m_replaced;
    QElapsedTimer m_sinceRotation;
    QString m_lastAccess;
    QString m_clientId;
    QString m_clientSecret;
    qint64 m_graceMs = 0;
    int m_dropAfterRotating = 0;
    int m_delayMs;
    int m_grants = 0;
    int m_refusals = 0;
    int m_clientRefusals = 0;
};

#endif
