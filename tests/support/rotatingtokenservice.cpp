#include "tests/support/rotatingtokenservice.h"

#include <QJsonObject>

RotatingTokenService::RotatingTokenService(const QString &firstRefreshToken, int delayMs)
    : m_live(firstRefreshToken)
    , m_delayMs(delayMs)
{
}

StandInServer::Handler RotatingTokenService::handler()
{
    return [this](const StandInServer::Request &request) {
        QString asked = request.json().value(QStringLiteral("refresh_token")).toString();
        if (asked.isEmpty())
            asked = request.formBody().queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
        StandInServer::Reply reply;
        if (asked.isEmpty() || asked != m_live) {
            ++m_refusals;
            reply = StandInServer::Reply::json(400, QJsonObject{{QStringLiteral("error"),
                                                                 QStringLiteral("invalid_grant")}});
        } else {
            ++m_grants;
            m_live = QStringLiteral("fake-rotated-refresh-%1").arg(m_grants);
            m_lastAccess = QStringLiteral("fake-rotated-access-%1").arg(m_grants);
            reply = StandInServer::Reply::json(200, QJsonObject{{QStringLiteral("access_token"), m_lastAccess},
                                                                {QStringLiteral("refresh_token"), m_live},
                                                                {QStringLiteral("expires_in"), 1800},
                                                                {QStringLiteral("token_type"),
                                                                 QStringLiteral("Bearer")}});
        }
        reply.delayMs = m_delayMs;
        return reply;
    };
}
