#include "tests/support/servicestandins.h"

#include "skills/checks/appcredentialcheck.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

using Reply = StandInServer::Reply;

ServiceStandIns::ServiceStandIns()
{
    m_server.setFallback([this](const StandInServer::Request &request) { return answer(request); });
}

bool ServiceStandIns::start()
{
    return m_server.start();
}

QString ServiceStandIns::endpoints() const
{
    // Every service shares the one base URL and differs only by path prefix, which answer()
    // matches on.
    const QString base = m_server.baseUrl();
    return QStringLiteral("broker=%1/v1/broker;xero-token=%1/connect/token;xero-api=%1;"
                          "intuit-token=%1/oauth2/v1/tokens/bearer;qbo-api=%1/v3/company;"
                          "qbo-sandbox-api=%1/sandbox/v3/company;deputy-loopback=1")
        .arg(base);
}

int ServiceStandIns::requestsCarrying(const QString &token) const
{
    int count = 0;
    for (const StandInServer::Request &request : m_server.requests()) {
        // A request counts once however many places carry the token. The target includes the query
        // string, and only header values are searched, not header names.
        bool carried = request.body.contains(token.toUtf8()) || request.target.contains(token.toUtf8());
        for (const auto &header : request.headers)
            carried = carried || header.second.contains(token.toUtf8());
        count += carried ? 1 : 0;
    }
    return count;
}

bool ServiceStandIns::authorised(const StandInServer::Request &request) const
{
    const QByteArray header = request.header("Authorization");
    // mid(7) skips the seven characters of "Bearer "; the rest must equal an accepted token
    // exactly.
    return header.startsWith("Bearer ") && acceptedTokens.contains(QString::fromUtf8(header.mid(7)));
}

Reply ServiceStandIns::token(const StandInServer::Request &request, bool json)
{
    const QString asked =
        json ? request.json().value(QStringLiteral("refresh_token")).toString() : request.formValue("refresh_token");
    if (json) {
        if (!brokerApiKey.isEmpty() && request.json().value(QStringLiteral("api_key")).toString() != brokerApiKey)
            return Reply::json(401, {{QStringLiteral("error"), QStringLiteral("API key not accepted")}});
    } else {
        const auto client = request.basicCredentials();
        if (!client || client->first != appClientId || client->second != appClientSecret)
            return Reply::json(401, {{QStringLiteral("error"), QStringLiteral("invalid_client")}});
        if (request.formValue("grant_type") != QLatin1String("refresh_token"))
            return Reply::json(400, {{QStringLiteral("error"), QStringLiteral("unsupported_grant_type")}});
    }
    // The emptiness checks stop a request without a token from matching the empty
    // m_replacedRefreshToken held before the first rotation. With graceMs at 0, no replaced token
    // passes.
    const bool live = !asked.isEmpty() && asked == liveRefreshToken;
    const bool inGrace = !asked.isEmpty() && asked == m_replacedRefreshToken && m_sinceRotation.isValid()
        && m_sinceRotation.elapsed() < graceMs;
    if (!live && !inGrace) {
        return Reply::json(400,
                           {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                            {QStringLiteral("error_description"), QStringLiteral("Refresh token is not valid")}});
    }
    ++m_grants;
    const QString access = QStringLiteral("fake-granted-access-%1").arg(m_grants);
    // A grant on the graced token leaves the window and the replaced token as they were; the token
    // that was live is simply superseded.
    if (live) {
        m_replacedRefreshToken = liveRefreshToken;
        m_sinceRotation.start();
    }
    liveRefreshToken = QStringLiteral("fake-granted-refresh-%1").arg(m_grants);
    // This insertion is what lets later API calls through authorised(); earlier access tokens stay
    // accepted too.
    acceptedTokens.insert(access);
    QJsonObject granted{{QStringLiteral("access_token"), access},
                        {QStringLiteral("refresh_token"), liveRefreshToken},
                        {QStringLiteral("expires_in"), 3600},
                        {QStringLiteral("token_type"), QStringLiteral("Bearer")}};
    // A grant at /connect/token adds id_token and scope, one at /oauth2/v1/tokens/bearer adds
    // x_refresh_token_expires_in, and the broker's JSON reply gets neither.
    if (request.path == "/connect/token") {
        granted.insert(QStringLiteral("id_token"), QStringLiteral("fake-granted-id-token-%1").arg(m_grants));
        granted.insert(QStringLiteral("scope"), QStringLiteral("openid offline_access accounting.transactions"));
    } else if (!json) {
        granted.insert(QStringLiteral("x_refresh_token_expires_in"), 8726400);
    }
    Reply reply = Reply::json(200, granted);
    // Rotation has already happened, so a dropped reply leaves the client holding a token that is
    // only graced, or dead when graceMs is 0.
    if (dropAfterRotating > 0) {
        --dropAfterRotating;
        reply.dropConnection = true;
    }
    return reply;
}

Reply ServiceStandIns::answer(const StandInServer::Request &request)
{
    const QByteArray path = request.path;
    if (path == "/connect/token" || path == "/oauth2/v1/tokens/bearer")
        return token(request, false);
    if (path == "/v1/broker/v1/token/refresh")
        return token(request, true);

    // Production and sandbox paths both match here, the company ID in the path is not checked, and
    // the /sandbox/ prefix picks the name.
    if (path.contains("/v3/company/") && path.contains("/companyinfo/")) {
        if (!authorised(request)) {
            return Reply::json(
                401,
                {{QStringLiteral("fault"),
                  QJsonObject{{QStringLiteral("error"),
                               QJsonArray{QJsonObject{
                                   {QStringLiteral("message"),
                                    QStringLiteral("message=AuthenticationFailed; errorCode=003200; statusCode=401")},
                                   {QStringLiteral("detail"), QStringLiteral("Token expired")},
                                   {QStringLiteral("code"), QStringLiteral("3200")}}}},
                              {QStringLiteral("type"), QStringLiteral("AUTHENTICATION")}}}});
        }
        const QString name = path.startsWith("/sandbox/") ? sandboxCompanyName : companyName;
        return Reply::json(
            200,
            {{QStringLiteral("CompanyInfo"),
              QJsonObject{{QStringLiteral("CompanyName"), name}, {QStringLiteral("Id"), QStringLiteral("1")}}}});
    }
    if (path == "/connections") {
        if (!authorised(request)) {
            return Reply::json(401,
                               {{QStringLiteral("Title"), QStringLiteral("Unauthorized")},
                                {QStringLiteral("Status"), 401},
                                {QStringLiteral("Detail"), QStringLiteral("TokenExpired: token expired")}});
        }
        // The reply is a JSON array, which Reply::json cannot take because it builds from an
        // object, so the body is set by hand on a default Reply.
        QJsonArray connections;
        for (const auto &tenant : std::as_const(xeroTenants)) {
            connections.append(QJsonObject{{QStringLiteral("tenantId"), tenant.first},
                                           {QStringLiteral("tenantName"), tenant.second},
                                           {QStringLiteral("tenantType"), QStringLiteral("ORGANISATION")}});
        }
        Reply reply;
        reply.body = QJsonDocument(connections).toJson(QJsonDocument::Compact);
        return reply;
    }
    if (path == "/api/v1/me") {
        if (!authorised(request)) {
            return Reply::json(
                401,
                {{QStringLiteral("error"),
                  QJsonObject{{QStringLiteral("code"), 401},
                              {QStringLiteral("message"), QStringLiteral("OAuth token is invalid or expired")}}}});
        }
        return Reply::json(200, {{QStringLiteral("Name"), deputyUser}, {QStringLiteral("EmployeeId"), 1}});
    }
    // Other paths must match exactly, so a trailing slash or a different prefix lands here.
    return Reply::json(404, {{QStringLiteral("error"), QStringLiteral("not found")}});
}
