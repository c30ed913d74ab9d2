#ifndef TESTS_SERVICESTANDINS_H
#define TESTS_SERVICESTANDINS_H

#include "tests/support/standinserver.h"

#include <QList>
#include <QPair>
#include <QElapsedTimer>
#include <QSet>
#include <QString>

/*! \brief One loopback server that answers as the outside services do: the
 *  QuickBooks Online company information, Xero's connections and token
 *  endpoint, Intuit's token endpoint, Deputy's "me", and the broker's renewal.
 *
 * Access tokens in acceptedTokens pass; any other gets the service's own 401.
 * The token endpoints (Xero's, Intuit's) authenticate the client on every
 * grant, as the services do: an HTTP Basic header whose ID and secret, each
 * form-decoded, are appClientId and appClientSecret, else 401
 * "invalid_client". The broker's renewal asks for brokerApiKey when one is
 * set, else 401. Renewals rotate: the live refresh token gets a new access
 * token (which is then accepted) and a new refresh token; the token it
 * replaced is still granted for graceMs (Xero keeps it 30 minutes for an
 * answer that was lost); any other is answered "invalid_grant". The next
 * dropAfterRotating grants rotate and then close the connection without an
 * answer. A token request with the refresh token AppCredentialCheck sends is
 * answered "invalid_grant" once the client is authenticated. Replies carry
 * what the services send: Xero an id_token and scope, Intuit
 * x_refresh_token_expires_in. Scripted replies (server().enqueue) take
 * precedence.
 */
class ServiceStandIns
{
public:
    ServiceStandIns();

    bool start();
    StandInServer &server() { return m_server; }

    /*! The TALLYFORGE_ENDPOINTS value that sends every service here. */
    QString endpoints() const;
    /*! A Deputy endpoint on this server, as a stored set would hold it. */
    QString deputyEndpoint() const { return m_server.baseUrl(); }

    QSet<QString> acceptedTokens;
    QString liveRefreshToken = QStringLiteral("fake-live-refresh");
    QString companyName = QStringLiteral("Stand-in Bakery Ltd");
    QString sandboxCompanyName = QStringLiteral("Sandbox Company_US_1");
    QList<QPair<QString, QString>> xeroTenants; // (tenantId, tenantName)
    QString deputyUser = QStringLiteral("Jamie Stand-in");
    QString appClientId = QStringLiteral("fake-app-id");
    QString appClientSecret = QStringLiteral("fake-app-secret");
    QString brokerApiKey;      // empty: the broker asks for none
    qint64 graceMs = 0;        // how long a replaced refresh token is still granted
    int dropAfterRotating = 0; // grants that rotate, then drop the connection

    int grants() const { return m_grants; }
    /*! Requests that carried \a token anywhere (header or body). */
    int requestsCarrying(const QString &token) const;

private:
    StandInServer::Reply answer(const StandInServer::Request &request);
    StandInServer::Reply token(const StandInServer::Request &request, bool json);
    bool authorised(const StandInServer::Request &request) const;

    StandInServer m_server;
    int m_grants = 0;
    QString m_replacedRefreshToken;
    QElapsedTimer m_sinceRotation;
};

#endif
