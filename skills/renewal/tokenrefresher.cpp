#include "skills/renewal/tokenrefresher.h"

#include "skills/store/clientprofile.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/common/expirytime.h"
#include "skills/renewal/refreshrequest.h"
#include "skills/renewal/renewalcommitqueue.h"
#include "skills/net/requestsender.h"
#include "skills/net/secretmask.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"
#include "skills/renewal/tokenreplyparser.h"
#include "skills/services/xeroappcredentials.h"

#include <QDateTime>
#include <QTimer>
#include <QUuid>

#include <memory>
#include <optional>

namespace skills {

namespace {

// The lease outlives its request by this much, so clock steps and a slow
// commit cannot let it lapse while the answer is still being stored.
constexpr int kLeaseMarginMs = 5000;
// How often a renewer waiting for another's lease looks again.
constexpr int kLeasePollMs = 50;

} // namespace

TokenRefresher::TokenRefresher(CredentialStore *store, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_sender(new RequestSender(this))
    , m_xeroTokenUrl(QUrl(ServiceEndpoints::url(ServiceEndpoints::XeroToken)))
    , m_holder(QUuid::createUuid().toString(QUuid::WithoutBraces))
{ }

void TokenRefresher::setLeaseHolder(const QString &holder)
{
    m_holder = holder;
}

void TokenRefresher::setCommitQueue(RenewalCommitQueue *queue)
{
    m_commits = queue;
}

void TokenRefresher::setXeroTokenUrl(const QUrl &url)
{
    m_xeroTokenUrl = url;
}

void TokenRefresher::setRequestTimeout(int msec)
{
    m_sender->setTimeout(msec);
}

int TokenRefresher::requestTimeout() const
{
    return m_sender->timeout();
}

int TokenRefresher::leaseLifetime() const
{
    return requestTimeout() + kLeaseMarginMs;
}

void TokenRefresher::refreshTokens(const QString &clientName, const QString &serviceName, const QString &brokerUrl)
{
    start(clientName, serviceName, brokerUrl, Seen());
}

void TokenRefresher::renewIfUnchanged(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                                      const QString &expectedAccessToken, const QString &expectedRefreshToken)
{
    Seen seen;
    seen.accessToken = &expectedAccessToken;
    seen.refreshToken = &expectedRefreshToken;
    seen.reportRenewedElsewhere = true;
    start(clientName, serviceName, brokerUrl, seen);
}

void TokenRefresher::renewWithLease(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                                    const QString &expectedAccessToken, const QString &expectedRefreshToken,
                                    const CredentialStore::TakenLease &lease, qint64 takenAtMs)
{
    const QString key = clientName + QChar(0x1f) + serviceName;
    auto running = m_renewals.find(key);
    if (running != m_renewals.end()) {
        running->callers.append({clientName, serviceName});
        return;
    }
    Renewal renewal;
    renewal.storedName = clientName;
    renewal.service = serviceName;
    renewal.brokerUrl = brokerUrl;
    renewal.seenAccessToken = expectedAccessToken;
    renewal.seenRefreshToken = expectedRefreshToken;
    renewal.reportRenewedElsewhere = true;
    renewal.callers.append({clientName, serviceName});
    renewal.waiting.start();
    m_renewals.insert(key, renewal);
    onLease(key, lease.state, lease.current, lease.error, takenAtMs);
}

void TokenRefresher::renewRefusedToken(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                                       const QString &refusedAccessToken)
{
    Seen seen;
    seen.accessToken = &refusedAccessToken;
    start(clientName, serviceName, brokerUrl, seen);
}

void TokenRefresher::refuse(const QString &clientName, const QString &serviceName, const QString &message,
                            RenewalCause cause)
{
    Q_EMIT refreshFailed(clientName, serviceName, message, cause);
}

void TokenRefresher::start(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                           const Seen &seen)
{
    // A name stored exactly as given wins over one that differs only in
    // letter case, so "acme" never renews Acme's tokens.
    const std::optional<ClientProfile> client =
        m_store ? m_store->clientForListedName(clientName) : std::optional<ClientProfile>();
    if (!client) {
        refuse(clientName, serviceName, tr("Client %1 not found").arg(clientName), RenewalCause::NeedsReconnect);
        return;
    }
    const auto found = client->services.constFind(serviceName);
    if (found == client->services.cend()) {
        refuse(clientName, serviceName, tr("No %1 credentials for %2").arg(serviceName, clientName),
               RenewalCause::NeedsReconnect);
        return;
    }
    const ServiceCredential &credential = found.value();
    if (credential.refreshToken.isEmpty()) {
        refuse(clientName, serviceName, tr("No refresh token available"), RenewalCause::NeedsReconnect);
        return;
    }

    const ServiceCatalog::Renewal route = ServiceCatalog::renewalOf(serviceName);
    if (route == ServiceCatalog::Renewal::Direct) {
        QString refusal;
        if (XeroAppCredentials::forSet(credential, &refusal).clientId.isEmpty()) {
            refuse(clientName, serviceName, refusal, RenewalCause::AppCredentialsRefused);
            return;
        }
    } else if (route == ServiceCatalog::Renewal::ThroughBroker) {
        if (brokerUrl.isEmpty()) {
            refuse(clientName, serviceName, tr("Broker URL required for %1").arg(serviceName),
                   RenewalCause::AppCredentialsRefused);
            return;
        }
    } else {
        refuse(clientName, serviceName, tr("Unsupported service: %1").arg(serviceName), RenewalCause::NeedsReconnect);
        return;
    }

    const QString key = client->name + QChar(0x1f) + serviceName;
    auto running = m_renewals.find(key);
    if (running != m_renewals.end()) {
        running->callers.append({clientName, serviceName});
        return;
    }
    Renewal renewal;
    renewal.storedName = client->name;
    renewal.service = serviceName;
    renewal.brokerUrl = brokerUrl;
    renewal.seenAccessToken = seen.accessToken ? *seen.accessToken : credential.accessToken;
    renewal.seenRefreshToken = seen.refreshToken ? *seen.refreshToken : credential.refreshToken;
    renewal.reportRenewedElsewhere = seen.reportRenewedElsewhere;
    renewal.callers.append({clientName, serviceName});
    renewal.waiting.start();
    m_renewals.insert(key, renewal);
    attempt(key);
}

void TokenRefresher::attempt(const QString &key)
{
    const auto found = m_renewals.constFind(key);
    if (found == m_renewals.cend())
        return;
    const Renewal renewal = found.value();

    ClientProfile current;
    QString error;
    const qint64 takenAt = QDateTime::currentMSecsSinceEpoch();
    const CredentialStore::LeaseState state =
        m_store->takeRenewalLease(renewal.storedName, renewal.service, m_holder, leaseLifetime(), &current, &error);
    onLease(key, state, current, error, takenAt);
}

void TokenRefresher::onLease(const QString &key, CredentialStore::LeaseState state, const ClientProfile &current,
                             const QString &error, qint64 takenAtMs)
{
    const auto found = m_renewals.find(key);
    if (found == m_renewals.end())
        return;
    switch (state) {
        case CredentialStore::LeaseState::Failed:
            fail(key, tr("Failed to start the renewal: %1").arg(error), RenewalCause::Temporary);
            return;
        case CredentialStore::LeaseState::Busy:
            // Another program is renewing this set. Its lease lapses at the latest
            // one lifetime after it was taken, so the wait is bounded.
            if (found->waiting.elapsed() > leaseLifetime() + kLeaseMarginMs) {
                fail(key, tr("Another program has been renewing these credentials for too long; try again later"),
                     RenewalCause::Temporary);
                return;
            }
            QTimer::singleShot(kLeasePollMs, this, [this, key] { attempt(key); });
            return;
        case CredentialStore::LeaseState::Taken:
            found->leaseEndsAt = takenAtMs + leaseLifetime();
            break;
    }
    const Renewal renewal = found.value();

    const auto set = current.services.constFind(renewal.service);
    QString refusal;
    if (set == current.services.cend()) {
        refusal = current.services.isEmpty()
            ? tr("Client disappeared during refresh")
            : tr("No %1 credentials for %2").arg(renewal.service, renewal.callers.first().first);
    } else if (set->accessToken != renewal.seenAccessToken || set->refreshToken != renewal.seenRefreshToken) {
        // Renewed by someone else since the callers looked: use those tokens.
        // Spending the refresh token now would waste a rotation at best.
        if (m_commits && renewal.reportRenewedElsewhere) {
            CredentialStore::RenewalEnd end;
            end.client = renewal.storedName;
            end.service = renewal.service;
            end.holder = m_holder;
            end.record = false;
            m_commits->submit(end, renewal.leaseEndsAt - kLeaseMarginMs, this,
                              [this, key](const CredentialStore::EndResult &) {
                                  const Renewal ended = m_renewals.take(key);
                                  for (const auto &caller : ended.callers)
                                      Q_EMIT renewedElsewhere(caller.first, caller.second);
                              });
            announceQueued(key);
            return;
        }
        m_store->releaseRenewalLease(renewal.storedName, renewal.service, m_holder, nullptr);
        m_store->reload(nullptr);
        if (renewal.reportRenewedElsewhere) {
            m_renewals.remove(key);
            for (const auto &caller : renewal.callers)
                Q_EMIT renewedElsewhere(caller.first, caller.second);
            return;
        }
        succeed(key);
        return;
    } else if (set->refreshToken.isEmpty()) {
        refusal = tr("No refresh token available");
    }
    if (!refusal.isEmpty()) {
        fail(key, refusal, RenewalCause::NeedsReconnect, Lease::Held);
        return;
    }
    send(key, set.value());
}

void TokenRefresher::send(const QString &key, const ServiceCredential &current)
{
    const Renewal &renewal = m_renewals[key];
    RefreshRequest sent;
    if (ServiceCatalog::renewalOf(renewal.service) == ServiceCatalog::Renewal::Direct) {
        // Resolved from the set as stored under the lease: another program
        // may have stored the app's secret since the renewal was asked for.
        QString refusal;
        const XeroAppCredentials app = XeroAppCredentials::forSet(current, &refusal);
        if (app.clientId.isEmpty()) {
            fail(key, refusal, RenewalCause::AppCredentialsRefused, Lease::Held);
            return;
        }
        sent = RefreshRequest::forXero(current, app, m_xeroTokenUrl);
    } else {
        if (renewal.brokerUrl.isEmpty()) {
            fail(key, tr("Broker URL required for %1").arg(renewal.service), RenewalCause::AppCredentialsRefused,
                 Lease::Held);
            return;
        }
        sent = RefreshRequest::forBroker(renewal.service, current, renewal.brokerUrl, m_store->getAPIKey(nullptr));
    }

    // Once: a second copy of a rotating refresh token would make a service
    // that detects reuse revoke the whole grant.
    m_sender->postOnce(sent.request, sent.body, this,
                       [this, key, sentSecrets = sent.sentSecrets](const RequestSender::Answer &answer) {
                           handleReply(key, answer, sentSecrets);
                       });
}

void TokenRefresher::handleReply(const QString &key, const RequestSender::Answer &answer,
                                 const QStringList &sentSecrets)
{
    const auto found = m_renewals.constFind(key);
    if (found == m_renewals.cend())
        return;
    const Renewal renewal = found.value();

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const TokenReply parsed = ServiceCatalog::renewalOf(renewal.service) == ServiceCatalog::Renewal::Direct
        ? TokenReplyParser::parseXeroReply(answer, now)
        : TokenReplyParser::parseBrokerReply(renewal.service, answer, now);

    if (parsed.failed()) {
        QString message = parsed.error;
        if (parsed.cause == RenewalCause::NeedsReconnect)
            message += afterLostAnswer(renewal);
        fail(key, mask(renewal, message, sentSecrets), parsed.cause, Lease::Held);
        return;
    }
    store(key, parsed);
}

QString TokenRefresher::afterLostAnswer(const Renewal &renewal) const
{
    // A refusal right after an answer was lost: that lost answer most likely
    // carried the token that replaced the one just refused.
    for (const CredentialStore::RenewalRecord &record : m_store->lastRenewals(nullptr)) {
        if (record.client != renewal.storedName || record.service != renewal.service
            || record.cause != RenewalCause::InDoubt)
            continue;
        const QString when = localTimeText(record.renewedAt.toLocalTime());
        if (ServiceCatalog::renewalOf(renewal.service) == ServiceCatalog::Renewal::Direct) {
            return tr(". The answer to the renewal at %1 was lost; Xero renewed the token then and keeps the one "
                      "stored here valid for only 30 minutes after that")
                .arg(when);
        }
        return tr(". The answer to the renewal at %1 was lost; the service renewed the token then, and the new one "
                  "never arrived")
            .arg(when);
    }
    return QString();
}

QString TokenRefresher::mask(const Renewal &renewal, const QString &message, const QStringList &sentSecrets) const
{
    // Besides what was sent, the set's other secrets as stored now and the
    // API key: a hostile or broken service may quote any of them.
    QStringList secrets = sentSecrets;
    if (const std::optional<ClientProfile> client = m_store->clientForListedName(renewal.storedName)) {
        const auto set = client->services.constFind(renewal.service);
        if (set != client->services.cend())
            secrets << CredentialFields::secretValues(set.value());
    }
    secrets << m_store->getAPIKey(nullptr);
    return maskSecrets(message, secrets);
}

void TokenRefresher::store(const QString &key, const TokenReply &parsed)
{
    const Renewal renewal = m_renewals.value(key);
    const QString callerName = renewal.callers.first().first;

    // The change runs on the client's rows as they are in the file at this
    // moment, so sets other programs saved since our last load survive and a
    // client renamed or removed meanwhile is not brought back.
    // By value: with a commit queue it runs after this function returned.
    const auto change = [renewal, callerName, parsed](ClientProfile &stored, bool exists, QString *error) {
        if (!exists) {
            *error = tr("Client disappeared during refresh");
            return false;
        }
        auto set = stored.services.find(renewal.service);
        if (set == stored.services.end()) {
            *error = tr("No %1 credentials for %2").arg(renewal.service, callerName);
            return false;
        }
        parsed.applyTo(set.value());
        return true;
    };

    CredentialStore::RenewalEnd end;
    end.client = renewal.storedName;
    end.service = renewal.service;
    end.holder = m_holder;
    end.change = change;
    if (m_commits) {
        m_commits->submit(end, renewal.leaseEndsAt - kLeaseMarginMs, this,
                          [this, key](const CredentialStore::EndResult &result) { handleStored(key, result); });
        announceQueued(key);
        return;
    }
    // The same end, written at once: the tokens, the outcome and the lease
    // given back in one transaction, fenced by the lease.
    handleStored(key, m_store->finishRenewals({end}).constFirst());
}

void TokenRefresher::handleStored(const QString &key, const CredentialStore::EndResult &result)
{
    if (result.written) {
        succeed(key, Record::Written);
    } else if (result.leaseLost) {
        // Another renewer holds the set now: its state stands, this one
        // stores nothing.
        reportFailure(key, result.error, RenewalCause::InDoubt);
    } else if (result.refused) {
        // Nothing of it was written: the lease is still held.
        fail(key, result.error, RenewalCause::NeedsReconnect, Lease::Held);
    } else {
        // Tokens that arrived but could not be stored: the service has
        // probably rotated the refresh token this store still holds.
        fail(key, tr("Failed to save refreshed credentials: %1").arg(result.error), RenewalCause::InDoubt);
    }
}

void TokenRefresher::succeed(const QString &key, Record record)
{
    const Renewal renewal = m_renewals.take(key);
    // Kept for the operator's status report; a record that cannot be written
    // does not undo the renewal.
    if (record == Record::Needed)
        m_store->recordRenewalOutcome(renewal.storedName, renewal.service, RenewalCause::Renewed, QString(), nullptr);
    for (const auto &caller : renewal.callers)
        Q_EMIT refreshSuccess(caller.first, caller.second);
}

void TokenRefresher::fail(const QString &key, const QString &message, RenewalCause cause, Lease lease)
{
    const auto found = m_renewals.constFind(key);
    if (found == m_renewals.cend())
        return;
    if (m_commits) {
        // The lease goes and the outcome is recorded with others' ends.
        CredentialStore::RenewalEnd end;
        end.client = found->storedName;
        end.service = found->service;
        end.holder = m_holder;
        end.releaseLease = lease == Lease::Held;
        end.cause = cause;
        end.message = message;
        m_commits->submit(
            end, lease == Lease::Held ? found->leaseEndsAt - kLeaseMarginMs : 0, this,
            [this, key, message, cause](const CredentialStore::EndResult &) { reportFailure(key, message, cause); });
        announceQueued(key);
        return;
    }
    if (lease == Lease::Held) {
        // The lease goes and the outcome is recorded in one transaction, and
        // only while the lease is still this renewer's: a late failure must
        // not stand over what a renewer that took over found.
        CredentialStore::RenewalEnd end;
        end.client = found->storedName;
        end.service = found->service;
        end.holder = m_holder;
        end.cause = cause;
        end.message = message;
        // As with a commit queue: the failure is told as it is, whether or
        // not its record could stand.
        m_store->finishRenewals({end});
        reportFailure(key, message, cause);
        return;
    }
    m_store->recordRenewalOutcome(found->storedName, found->service, cause, message, nullptr);
    reportFailure(key, message, cause);
}

void TokenRefresher::announceQueued(const QString &key)
{
    const auto found = m_renewals.constFind(key);
    if (found == m_renewals.cend())
        return;
    const QList<QPair<QString, QString>> callers = found->callers;
    for (const auto &caller : callers)
        Q_EMIT endQueued(caller.first, caller.second);
}

void TokenRefresher::reportFailure(const QString &key, const QString &message, RenewalCause cause)
{
    const Renewal renewal = m_renewals.take(key);
    for (const auto &caller : renewal.callers)
        Q_EMIT refreshFailed(caller.first, caller.second, message, cause);
}

} // namespace skills
