/*
 * Checks one client's stored credential set against its service with a single read request and
 * reports the result through one finished() signal. start() resets the per-run state and calls
 * send(), which checks the stored set and then sends through a QuickBooks client or a direct GET;
 * every answer comes back to handleReply(). A 401 leads to one renewal through the TokenRefresher,
 * whose signals reach handleRenewal(), and that calls send() again. A 2xx body goes to judge().
 * Every path ends in finish(), which masks secrets and emits, while the m_run counter drops
 * answers that belong to a replaced run.
 */
#include "skills/connectioncheck.h"

#include "skills/clientprofile.h"
#include "skills/credentialfields.h"
#include "skills/credentialstore.h"
#include "skills/qbo/quickbooksclient.h"
#include "skills/replyguard.h"
#include "skills/secretmask.h"
#include "skills/servicecatalog.h"
#include "skills/serviceendpoints.h"
#include "skills/servicereplytext.h"
#include "skills/tokenrefresher.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QRegularExpression>
#include <QStringList>

#include <optional>

namespace skills {

namespace {

const QString kMinorVersion = QStringLiteral("70");

// Looks the client up through clientForListedName and copies its set for the service, or gives
// nothing when either is missing; every call reads the store's current list, so a call after a
// renewal sees the new tokens.
std::optional<ServiceCredential> storedSet(const CredentialStore *store, const QString &client,
                                           const QString &service)
{
    const std::optional<ClientProfile> profile = store->clientForListedName(client);
    if (!profile || !profile->services.contains(service))
        return std::nullopt;
    return profile->services.value(service);
}

// Xero's tenant ids are GUIDs; anything else in a reply is not stored.
bool isPlausibleTenantId(const QString &id)
{
    // Allows letters, digits and hyphens, from 1 to 64 of them: a 36-character GUID fits, while a
    // value with spaces, slashes or quotes does not.
    static const QRegularExpression shape(QStringLiteral("^[A-Za-z0-9-]{1,64}$"));
    return shape.match(id).hasMatch();
}

} // namespace

// The refresher's signals stay connected for this object's whole life and carry a client and a
// service name, so handleRenewal() has to skip renewals this check did not ask for.
ConnectionCheck::ConnectionCheck(CredentialStore *store, TokenRefresher *refresher, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_refresher(refresher)
    , m_networkManager(new QNetworkAccessManager(this))
    , m_brokerUrl(ServiceEndpoints::url(ServiceEndpoints::Broker))
    , m_requestTimeoutMs(ReplyGuard::defaultTimeoutMs)
{
    // Requests carry the access token: never follow a redirect to another server.
    m_networkManager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
    // Without a refresher nothing is connected, and handleReply() ends a 401 as NeedsReconnect
    // instead of trying a renewal.
    if (refresher) {
        connect(refresher, &TokenRefresher::refreshSuccess, this,
                [this](const QString &client, const QString &service) { handleRenewal(client, service, true, QString()); });
        connect(refresher, &TokenRefresher::refreshFailed, this,
                [this](const QString &client, const QString &service, const QString &message) {
                    handleRenewal(client, service, false, message);
                });
    }
}

void ConnectionCheck::setBrokerUrl(const QString &brokerUrl)
{
    m_brokerUrl = brokerUrl;
}

void ConnectionCheck::setRequestTimeout(int msec)
{
    m_requestTimeoutMs = msec;
}

QString ConnectionCheck::outcomeName(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Ok: return tr("ok");
    case Outcome::NeedsReconnect: return tr("needs reconnect");
    case Outcome::Failed: return tr("failed");
    case Outcome::NotChecked: return tr("not checked");
    }
    return QString();
}

QString ConnectionCheck::serviceName() const
{
    // The QuickBooks key gets a fuller name here; every other service takes the catalog's display
    // name.
    if (m_service == ServiceCatalog::QuickBooksConnection)
        return tr("QuickBooks Online");
    return ServiceCatalog::displayNameOf(m_service);
}

void ConnectionCheck::start(const QString &clientName, const QString &service)
{
    // Raising m_run makes a reply still in flight from an earlier run fail the run test in
    // handleReply(), and clearing m_awaitingRenewal makes handleRenewal() ignore a renewal an
    // earlier run asked for.
    ++m_run;
    m_client = clientName;
    m_service = service;
    m_running = true;
    // Clearing m_renewed allows exactly one renewal in this run.
    m_renewed = false;
    m_awaitingRenewal = false;
    send();
}

void ConnectionCheck::send()
{
    // The set is read again on every send, so the send that follows a renewal uses the tokens the
    // refresher stored.
    const std::optional<ServiceCredential> set = storedSet(m_store, m_client, m_service);
    if (!set) {
        finish(Outcome::NotChecked, tr("No %1 credentials are stored for %2").arg(serviceName(), m_client));
        return;
    }
    // Only these three services hold tokens that can be checked; for any other stored service the
    // check ends NotChecked and nothing is sent.
    const bool known = m_service == ServiceCatalog::QuickBooksConnection || m_service == ServiceCatalog::Xero
        || m_service == ServiceCatalog::Deputy;
    if (!known) {
        finish(Outcome::NotChecked, tr("%1 holds no tokens to check with a service").arg(serviceName()));
        return;
    }
    if (m_service == ServiceCatalog::QuickBooksConnection && set->realmId.isEmpty()) {
        finish(Outcome::NotChecked, tr("No QuickBooks company (realm id) is stored for %1").arg(m_client));
        return;
    }
    if (m_service == ServiceCatalog::Deputy) {
        if (set->endpoint.isEmpty()) {
            finish(Outcome::NotChecked, tr("No Deputy endpoint is stored for %1").arg(m_client));
            return;
        }
        const QString problem = ServiceEndpoints::deputyEndpointProblem(set->endpoint);
        if (!problem.isEmpty()) {
            finish(Outcome::Failed, problem);
            return;
        }
    }
    if (set->accessToken.isEmpty()) {
        // With no access token but a refresh token present, a 401 is made up without sending
        // anything, so the usual renewal path runs. If the renewal still stores no access token,
        // m_renewed is already true and the next pass ends NotChecked instead of looping.
        if (!set->refreshToken.isEmpty() && !m_renewed) {
            handleReply(m_run, ReplyGuard::Answer{401, QByteArray(), QString()});
            return;
        }
        finish(Outcome::NotChecked, tr("No access token is stored for %1; connect the account first").arg(m_client));
        return;
    }
    if (hasControlCharacters(set->accessToken)) {
        finish(Outcome::Failed, tr("The stored access token contains characters that cannot be sent"));
        return;
    }

    // Captured by each reply callback so that handleReply() can tell an answer of this run from
    // one of a replaced run.
    const quint64 run = m_run;
    if (m_service == ServiceCatalog::QuickBooksConnection) {
        // "sandbox" is matched without regard to case; any other environment value, an empty one
        // included, selects production.
        const bool sandbox = set->environment.compare(QLatin1String("sandbox"), Qt::CaseInsensitive) == 0;
        const QString base = ServiceEndpoints::url(sandbox ? ServiceEndpoints::QuickBooksSandboxApi
                                                           : ServiceEndpoints::QuickBooksApi);
        // An empty address from ServiceEndpoints ends the check before any request is made.
        if (base.isEmpty()) {
            finish(Outcome::NotChecked, tr("The address of QuickBooks Online is not a safe one; nothing was sent"));
            return;
        }
        // Each send makes a new client bound to the current client name; the previous one is
        // handed to deleteLater() so the event loop removes it.
        if (m_quickBooks)
            m_quickBooks->deleteLater();
        m_quickBooks = new qbo::QuickBooksClient(m_client, m_store, this);
        m_quickBooks->setBaseUrl(base);
        m_quickBooks->setRequestTimeout(m_requestTimeoutMs);
        // The realm id is percent-encoded, so a stored value that contains '/' or '?' cannot
        // change the request's path or query.
        const QString realm = QString::fromLatin1(QUrl::toPercentEncoding(set->realmId));
        m_quickBooks->sendForAnswer("GET", QStringLiteral("/companyinfo/%1?minorversion=%2").arg(realm, kMinorVersion),
                                    QByteArray(), [this, run](const ReplyGuard::Answer &answer) {
                                        handleReply(run, answer);
                                    });
        return;
    }

    QString url;
    if (m_service == ServiceCatalog::Xero) {
        url = ServiceEndpoints::url(ServiceEndpoints::XeroApi);
        if (url.isEmpty()) {
            finish(Outcome::NotChecked, tr("The address of Xero is not a safe one; nothing was sent"));
            return;
        }
        url += QStringLiteral("/connections");
    } else {
        url = set->endpoint;
        // Trailing slashes are cut off, so an endpoint stored with or without them gives the same
        // path with a single slash before "api".
        while (url.endsWith(QLatin1Char('/')))
            url.chop(1);
        url += QStringLiteral("/api/v1/me");
    }
    QNetworkRequest request{QUrl(url)};
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + set->accessToken.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    QNetworkReply *reply = m_networkManager->get(request);
    // The guard enforces the time-out; handleReply() treats a status of 0 from ReplyGuard::read as
    // the service being unreachable.
    ReplyGuard::watch(reply, m_requestTimeoutMs);
    connect(reply, &QNetworkReply::finished, this, [this, reply, run] {
        // deleteLater() is used because the reply is still in the middle of emitting finished().
        reply->deleteLater();
        handleReply(run, ReplyGuard::read(reply));
    });
}

void ConnectionCheck::handleReply(quint64 run, const ReplyGuard::Answer &reply)
{
    // Drops answers from a replaced run, and any that arrive after finish() has already reported.
    if (run != m_run || !m_running)
        return;
    if (reply.httpStatus == 0) {
        finish(Outcome::Failed, tr("Could not reach %1: %2").arg(serviceName(), reply.error));
        return;
    }
    if (reply.httpStatus == 401) {
        // Only one renewal is allowed per run, so a second 401 after it is final.
        if (m_renewed) {
            finish(Outcome::NeedsReconnect, tr("%1 refused the renewed token").arg(serviceName()));
            return;
        }
        const std::optional<ServiceCredential> set = storedSet(m_store, m_client, m_service);
        if (!set || set->refreshToken.isEmpty()) {
            finish(Outcome::NeedsReconnect,
                   tr("%1 refused the stored token, and no refresh token is stored to renew it").arg(serviceName()));
            return;
        }
        if (!m_refresher) {
            finish(Outcome::NeedsReconnect, tr("%1 refused the stored token").arg(serviceName()));
            return;
        }
        // Both flags are set before refreshTokens(), so a result the refresher signals while that
        // call is still running is still accepted.
        m_renewed = true;
        m_awaitingRenewal = true;
        m_refresher->refreshTokens(m_client, m_service, m_brokerUrl);
        return;
    }
    // The body is described once here for the 403 and other-status messages; a 2xx body goes to
    // judge() instead.
    const QString words = ServiceReplyText::describe(reply.body);
    if (reply.httpStatus == 403) {
        finish(Outcome::Failed, tr("%1 refused access (403): %2").arg(serviceName(), words));
        return;
    }
    // Any status outside 200 to 299 fails, 3xx included, since redirects to other servers are not
    // followed.
    if (reply.httpStatus < 200 || reply.httpStatus >= 300) {
        finish(Outcome::Failed, tr("%1 answered %2: %3").arg(serviceName(), QString::number(reply.httpStatus), words));
        return;
    }
    judge(reply.body);
}

void ConnectionCheck::handleRenewal(const QString &clientName, const QString &service, bool renewed,
                                    const QString &message)
{
    // The refresher reports every renewal it makes; only one that is awaited for the current
    // client and service counts here.
    if (!m_awaitingRenewal || clientName != m_client || service != m_service)
        return;
    m_awaitingRenewal = false;
    if (!renewed) {
        finish(Outcome::NeedsReconnect, tr("%1 refused the stored token and its renewal failed: %2")
                                            .arg(serviceName(), message));
        return;
    }
    // Sending again reads the stored set anew, now with the renewed tokens; m_renewed stays true,
    // so another 401 ends as NeedsReconnect.
    send();
}

void ConnectionCheck::judge(const QByteArray &body)
{
    // A body that does not parse gives an empty document, so the lookups below return empty values
    // and the check ends as Failed.
    const QJsonDocument document = QJsonDocument::fromJson(body);
    if (m_service == ServiceCatalog::QuickBooksConnection) {
        const QString company = document.object()
                                    .value(QStringLiteral("CompanyInfo"))
                                    .toObject()
                                    .value(QStringLiteral("CompanyName"))
                                    .toString();
        if (company.isEmpty()) {
            finish(Outcome::Failed, tr("QuickBooks Online sent a reply that is not company information"));
            return;
        }
        finish(Outcome::Ok, tr("QuickBooks Online answered for the company %1").arg(company), company);
        return;
    }

    if (m_service == ServiceCatalog::Deputy) {
        const QJsonObject me = document.object();
        QString name = me.value(QStringLiteral("Name")).toString();
        if (name.isEmpty()) {
            // Without Name, first and last name are joined; when only one of them is present,
            // trimmed() removes the space join() left, so "Ann" and "" give "Ann".
            name = QStringList{me.value(QStringLiteral("FirstName")).toString(),
                               me.value(QStringLiteral("LastName")).toString()}
                       .join(QLatin1Char(' '))
                       .trimmed();
        }
        if (name.isEmpty()) {
            finish(Outcome::Failed, tr("Deputy sent a reply that names no user"));
            return;
        }
        finish(Outcome::Ok, tr("Deputy answered for the user %1").arg(name), name);
        return;
    }

    // Xero: the organisations (tenants) this token may reach.
    if (!document.isArray()) {
        finish(Outcome::Failed, tr("Xero sent a reply that is not a list of connections"));
        return;
    }
    // ids and names stay matched by index: a connection that lacks a field still adds an empty
    // string to that list.
    QStringList ids;
    QStringList names;
    const QJsonArray connections = document.array();
    for (const QJsonValue &value : connections) {
        const QJsonObject connection = value.toObject();
        ids.append(connection.value(QStringLiteral("tenantId")).toString());
        names.append(connection.value(QStringLiteral("tenantName")).toString());
    }
    const std::optional<ServiceCredential> set = storedSet(m_store, m_client, m_service);
    const QString stored = set ? set->tenantId : QString();
    // With a tenant stored, the check passes only if Xero lists that exact id, and the answer is
    // the organisation name at the same index.
    if (!stored.isEmpty()) {
        const qsizetype found = ids.indexOf(stored);
        if (found < 0) {
            finish(Outcome::Failed, tr("Xero accepted the token, but the stored tenant %1 is not among its "
                                       "organisations (%2)")
                                        .arg(stored, names.isEmpty() ? tr("none") : names.join(QStringLiteral(", "))));
            return;
        }
        finish(Outcome::Ok, tr("Xero lists the stored organisation %1").arg(names.at(found)), names.at(found));
        return;
    }
    if (ids.isEmpty()) {
        finish(Outcome::Failed, tr("Xero accepted the token but lists no organisation for it"));
        return;
    }
    // Several organisations and none stored: the token works, but none is picked, so nothing is
    // stored and the answer names them all.
    if (ids.size() > 1) {
        finish(Outcome::Ok, tr("Xero lists %1 organisations: %2; none is stored as this client's tenant")
                                .arg(QString::number(ids.size()), names.join(QStringLiteral(", "))),
               names.join(QStringLiteral(", ")));
        return;
    }
    // A tenant is stored only when exactly one organisation is listed and its id has the expected
    // shape.
    if (!isPlausibleTenantId(ids.first())) {
        finish(Outcome::Failed, tr("Xero sent a tenant id that is not one"));
        return;
    }
    // One organisation: store it as the tenant, so later calls can name it.
    const QString tenant = ids.first();
    // updateClient() runs the change inside its write transaction on the client as freshly read;
    // if the client or this service has gone since the check began, the change refuses and the
    // write is rolled back.
    const QString service = m_service;
    QString error;
    const bool saved = m_store->updateClient(
        m_store->clientForListedName(m_client).value_or(ClientProfile{m_client, {}}).name,
        [&](ClientProfile &profile, bool exists, QString *why) {
            auto entry = profile.services.find(service);
            if (!exists || entry == profile.services.end()) {
                *why = tr("the credentials were removed meanwhile");
                return false;
            }
            entry->tenantId = tenant;
            return true;
        },
        &error);
    const QString name = names.first();
    // A failed store still ends as Ok, because the token did work; only the message carries the
    // store's error.
    finish(Outcome::Ok, saved ? tr("Xero lists one organisation, %1; its tenant id is now stored").arg(name)
                              : tr("Xero lists one organisation, %1; storing its tenant id failed: %2").arg(name, error),
           name);
}

void ConnectionCheck::finish(Outcome outcome, const QString &message, const QString &answer)
{
    // Keeps to one finished() per run: any later finish() in the same run is ignored.
    if (!m_running)
        return;
    m_running = false;
    m_awaitingRenewal = false;
    // A service or proxy may quote what it was sent.
    QStringList secrets{m_store->getAPIKey(nullptr)};
    if (const std::optional<ServiceCredential> set = storedSet(m_store, m_client, m_service))
        secrets << CredentialFields::secretValues(*set);
    Result result;
    result.outcome = outcome;
    result.message = maskSecrets(message, secrets);
    result.answer = maskSecrets(answer, secrets);
    Q_EMIT finished(m_client, m_service, result);
}

} // namespace skills
