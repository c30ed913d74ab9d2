#include "tests/support/rotatingtokenservice.h"

#include <QJsonObject>

RotatingTokenService::RotatingTokenService(const QString &firstRefreshToken, int delayMs)
    : m_live(firstRefreshToken)
    , m_delayMs(delayMs)
{ }

void RotatingTokenService::setClient(const QString &clientId, const QString &clientSecret)
{
    m_clientId = clientId;
    m_clientSecret = clientSecret;
}

bool RotatingTokenService::authenticated(const StandInServer::Request &request) const
{
    const auto basic = request.basicCredentials();
    if (!m_clientId.isEmpty())
        return basic && basic->first == m_clientId && basic->second == m_clientSecret;
    return (basic && !basic->first.isEmpty()) || !request.formValue("client_id").isEmpty();
}

StandInServer::Handler RotatingTokenService::handler()
{
    return [this](const StandInServer::Request &request) {
        // A JSON body is recognised by carrying refresh_token; anything else is read as a form,
        // and only forms must authenticate their client.
        const bool form = !request.json().contains(QStringLiteral("refresh_token"));
        const QString asked = form ? request.formValue("refresh_token")
                                   : request.json().value(QStringLiteral("refresh_token")).toString();
        StandInServer::Reply reply;
        if (form && !authenticated(request)) {
            ++m_clientRefusals;
            reply = StandInServer::Reply::json(
                401, QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_client")}});
        } else if (asked.isEmpty()
                   || (asked != m_live
                       && !(asked == m_replaced && m_sinceRotation.isValid()
                            && m_sinceRotation.elapsed() < m_graceMs))) {
            // With the default grace of 0 ms a replaced token is always refused, since elapsed()
            // is never below zero.
            ++m_refusals;
            reply = StandInServer::Reply::json(400,
                                               QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
        } else {
            ++m_grants;
            // Only a grant on the live token moves it to m_replaced and restarts the clock, so the
            // window runs from that rotation. Example: r0 is granted, giving live -1 with r0
            // replaced; asking r0 again within the grace gives -2, and -1 is then refused.
            if (asked == m_live) {
                m_replaced = m_live;
                m_sinceRotation.start();
            }
            m_live = QStringLiteral("fake-rotated-refresh-%1").arg(m_grants);
            m_lastAccess = QStringLiteral("fake-rotated-access-%1").arg(m_grants);
            reply = StandInServer::Reply::json(200,
                                               QJsonObject{{QStringLiteral("access_token"), m_lastAccess},
                                                           {QStringLiteral("refresh_token"), m_live},
                                                           {QStringLiteral("expires_in"), 1800},
                                                           {QStringLiteral("token_type"), QStringLiteral("Bearer")}});
            // The drop comes after rotation, so the client loses an answer whose refresh token is
            // already the live one.
            if (m_dropAfterRotating > 0) {
                --m_dropAfterRotating;
                reply.dropConnection = true;
            }
        }
        reply.delayMs = m_delayMs;
        return reply;
    };
}
