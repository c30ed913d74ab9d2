/*
 * Runs one connection check for each start(). It looks up the client's stored set, lets the
 * service's own ServiceCheck refuse it or send the request, and turns the HTTP answer into an
 * outcome. A 401 leads to at most one token renewal through TokenRefresher; its signals come back
 * through handleRenewal(), which sends again on success. A run counter and the m_running flag make
 * replies to replaced runs, and any second finish(), do nothing. finish() masks the API key and
 * the set's secret values out of the message and the answer before emitting finished().
 */
#include "skills/checks/connectioncheck.h"

#include "skills/store/clientprofile.h"
#include "skills/common/controlcharacters.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/net/secretmask.h"
#include "skills/services/servicecatalog.h"
#include "skills/checks/servicecheck.h"
#include "skills/checks/servicecheckfactory.h"
#include "skills/net/serviceendpoints.h"
#include "skills/net/servicereplytext.h"
#include "skills/renewal/tokenrefresher.h"

#include <QStringList>

#include <optional>

namespace skills {

namespace {

// Gives a set only when the listed client name resolves to a profile that holds this service; a
// missing client and a missing service both give nullopt, so callers treat them alike.
std::optional<ServiceCredential> storedSet(const CredentialStore *store, const QString &client, const QString &service)
{
    const std::optional<ClientProfile> profile = store->clientForListedName(client);
    if (!profile || !profile->services.contains(service))
        return std::nullopt;
    return profile->services.value(service);
}

} // namespace

ConnectionCheck::ConnectionCheck(CredentialStore *store, TokenRefresher *refresher, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_refresher(refresher)
    , m_brokerUrl(ServiceEndpoints::url(ServiceEndpoints::Broker))
{
    // With no refresher no renewal signals are connected, and a refused token ends the check as
    // NeedsReconnect in handleReply().
    if (refresher) {
        // A refresher's signals reach every check connected to it; handleRenewal() keeps only the
        // client and service this check waits for.
        connect(refresher, &TokenRefresher::refreshSuccess, this,
                [this](const QString &client, const QString &service) {
                    handleRenewal(client, service, RenewalCause::Renewed, QString());
                });
        connect(refresher, &TokenRefresher::refreshFailed, this,
                [this](const QString &client, const QString &service, const QString &message, RenewalCause cause) {
                    handleRenewal(client, service, cause, message);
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

QString ConnectionCheck::serviceName() const
{
    // Only the QuickBooks connection gets its own display name here; the catalog names every other
    // service.
    if (m_service == ServiceCatalog::QuickBooksConnection)
        return tr("QuickBooks Online");
    return ServiceCatalog::displayNameOf(m_service);
}

void ConnectionCheck::start(const QString &clientName, const QString &service)
{
    // Bumping m_run makes callbacks from an earlier run's request fail the run test in
    // handleReply().
    ++m_run;
    m_client = clientName;
    m_service = service;
    m_running = true;
    // Resetting m_renewed gives each run its own single renewal.
    m_renewed = false;
    m_awaitingRenewal = false;
    // The replaced check is released later through the event loop; its pending replies are already
    // ignored because of the m_run bump.
    if (m_serviceCheck)
        m_serviceCheck->deleteLater();
    // create() gives nullptr for a service with no check, and send() then ends as NotChecked.
    m_serviceCheck = ServiceCheckFactory::create(service, clientName, m_store, m_requestTimeoutMs, this);
    send();
}

void ConnectionCheck::send()
{
    // The set is read again on every send, so a resend after a renewal uses whatever the store
    // holds then.
    const std::optional<ServiceCredential> set = storedSet(m_store, m_client, m_service);
    if (!set) {
        finish(Outcome::NotChecked, tr("No %1 credentials are stored for %2").arg(serviceName(), m_client));
        return;
    }
    if (!m_serviceCheck) {
        finish(Outcome::NotChecked, tr("%1 holds no tokens to check with a service").arg(serviceName()));
        return;
    }
    // The service's own precondition, such as a Deputy endpoint or a QuickBooks realm id, is
    // checked before the token is looked at.
    if (const std::optional<CheckResult> refused = m_serviceCheck->refusal(*set)) {
        finish(*refused);
        return;
    }
    if (set->accessToken.isEmpty()) {
        // An empty access token with a refresh token is handled as if the service had answered
        // 401, so the same renewal path runs; once a renewal was tried, this ends as NotChecked
        // instead of looping.
        if (!set->refreshToken.isEmpty() && !m_renewed) {
            RequestSender::Answer refused;
            refused.httpStatus = 401;
            // Passing the current m_run lets the made-up reply pass the run test.
            handleReply(m_run, refused);
            return;
        }
        finish(Outcome::NotChecked, tr("No access token is stored for %1; connect the account first").arg(m_client));
        return;
    }
    // The token would go into the Authorization header, so one with control characters is refused
    // before anything is sent.
    if (hasControlCharacters(set->accessToken)) {
        finish(Outcome::Failed, tr("The stored access token contains characters that cannot be sent"));
        return;
    }

    // The run number is captured by value, so a reply that arrives after start() began a new run
    // compares unequal and is dropped.
    const quint64 run = m_run;
    const std::optional<CheckResult> unsent =
        m_serviceCheck->ask(*set, [this, run](const RequestSender::Answer &answer) { handleReply(run, answer); });
    // ask() returns a result only when nothing was sent, for example when the service address came
    // back empty.
    if (unsent)
        finish(*unsent);
}

void ConnectionCheck::handleReply(quint64 run, const RequestSender::Answer &reply)
{
    // Drops replies to a replaced run and to a run that has already finished.
    if (run != m_run || !m_running)
        return;
    // Status 0 is taken as no HTTP answer at all; reply.error carries the reason.
    if (reply.httpStatus == 0) {
        finish(Outcome::Temporary, tr("%1 could not be reached: %2").arg(serviceName(), reply.error));
        return;
    }
    if (reply.httpStatus == 401) {
        // A 401 after the one renewal is final.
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
        // Both flags are set before refreshTokens(), so a renewal signal emitted during that call
        // is still accepted by handleRenewal().
        m_renewed = true;
        m_awaitingRenewal = true;
        m_refresher->refreshTokens(m_client, m_service, m_brokerUrl);
        return;
    }
    // The body is described once for every error message below; a 2xx reply goes to judge()
    // instead.
    const QString words = ServiceReplyText::describe(reply.body);
    if (reply.httpStatus == 403) {
        finish(Outcome::Failed, tr("%1 refused access (403): %2").arg(serviceName(), words));
        return;
    }
    // For example, 503 ends as Temporary with "answered 503", while 404 falls to the next branch
    // and ends as Failed.
    if (reply.httpStatus == 429 || reply.httpStatus >= 500) {
        finish(Outcome::Temporary,
               tr("%1 answered %2: %3").arg(serviceName(), QString::number(reply.httpStatus), words));
        return;
    }
    if (reply.httpStatus < 200 || reply.httpStatus >= 300) {
        finish(Outcome::Failed, tr("%1 answered %2: %3").arg(serviceName(), QString::number(reply.httpStatus), words));
        return;
    }
    const CheckResult judged = m_serviceCheck->judge(reply.body);
    if (judged.outcome == Outcome::Ok) {
        // The service answered with this set's token: an outage its renewals
        // met is over. Another cause stays until new tokens are stored.
        if (const std::optional<ClientProfile> client = m_store->clientForListedName(m_client))
            m_store->clearTemporaryFailure(client->name, m_service, nullptr);
    }
    finish(judged);
}

void ConnectionCheck::handleRenewal(const QString &clientName, const QString &service, RenewalCause cause,
                                    const QString &message)
{
    // Ignores renewals of other clients or services, and any that arrive while this check is not
    // waiting for one.
    if (!m_awaitingRenewal || clientName != m_client || service != m_service)
        return;
    m_awaitingRenewal = false;
    // Any cause other than Renewed ends the run with the outcome CheckResult::fromRenewal() gives
    // for it.
    if (cause != RenewalCause::Renewed) {
        finish(CheckResult::fromRenewal(cause),
               tr("%1 refused the stored token and its renewal failed (%2): %3")
                   .arg(serviceName(), RenewalCauses::name(cause), message));
        return;
    }
    // m_renewed stays true, so a further 401 on this resend ends as NeedsReconnect.
    send();
}

void ConnectionCheck::finish(Outcome outcome, const QString &message, const QString &answer)
{
    // This guard makes each run emit finished() at most once.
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
