/*
 * Judges one credential set at a given moment from what is stored about it. The overload taking a
 * loaded ServiceCredential reduces it to a SetSummary that holds only whether each token is
 * present, then delegates. The summary overload first settles whether the set is connected at all.
 * It then sets the access state from the expiry against the judgement's clock and margin, and the
 * route from the service catalog's renewal kind. judge() then sets the final state, the problem
 * text and the warnings, using failureStands() to decide whether the last failed renewal still
 * counts. The remaining functions turn the enums into translated text for people or into fixed
 * keys.
 */
#include "skills/renewal/sethealth.h"

#include "skills/common/duration.h"
#include "skills/common/expirytime.h"
#include "skills/services/servicecatalog.h"

#include <algorithm>

namespace skills {

SetHealth SetHealth::of(const QString &client, const QString &service, const ServiceCredential &set,
                        const std::optional<CredentialStore::RenewalRecord> &lastRenewal,
                        const QDateTime &refreshTokenAt, const Judgement &judgement)
{
    // Only the presence of each token is carried over, so both overloads reach the same judgement
    // for the same set.
    CredentialStore::SetSummary summary;
    summary.client = client;
    summary.service = service;
    summary.clientId = set.clientId;
    summary.expiresAt = set.expiresAt;
    summary.hasAccessToken = !set.accessToken.isEmpty();
    summary.hasRefreshToken = !set.refreshToken.isEmpty();
    return of(summary, lastRenewal, refreshTokenAt, judgement);
}

SetHealth SetHealth::of(const CredentialStore::SetSummary &set,
                        const std::optional<CredentialStore::RenewalRecord> &lastRenewal,
                        const QDateTime &refreshTokenAt, const Judgement &judgement)
{
    const QString &service = set.service;
    SetHealth status;
    status.client = set.client;
    status.service = service;
    status.hasRefreshToken = set.hasRefreshToken;
    status.lastRenewal = lastRenewal;
    // An invalid receipt time falls back to the one in the last renewal record when there is a
    // record; otherwise the given value, valid or not, is kept.
    status.refreshTokenAt = refreshTokenAt.isValid() || !lastRenewal ? refreshTokenAt : lastRenewal->refreshTokenAt;

    const ServiceCatalog::Renewal renewal = ServiceCatalog::renewalOf(service);
    // The setups' app credentials are no connection, whatever they hold.
    if (service == ServiceCatalog::QuickBooksApp || (!set.hasAccessToken && !set.hasRefreshToken)) {
        // This early return leaves expiresAt invalid and route None, and judge() never runs, so a
        // not-connected set gets no Xero warning or failure state beyond the reconnect case below.
        status.access = Access::NotConnected;
        status.cannotRenew = tr("not connected");
        status.state = State::NotConnected;
        // Tokens dropped with the app they belonged to (or a grant that died)
        // leave a set that must be connected again, not one that never was.
        if (service != ServiceCatalog::QuickBooksApp && status.failureStands()
            && lastRenewal->cause == RenewalCause::NeedsReconnect) {
            // failureStands() is false when there is no record, so lastRenewal is present whenever
            // this branch runs.
            status.state = State::NeedsReconnect;
            status.m_problem = tr("not connected; reconnect the account (sign in again): %1").arg(lastRenewal->message);
        }
        return status;
    }

    // An expiry that cannot be parsed gives an invalid time, which makes an existing access token
    // Unknown rather than due.
    status.expiresAt = parseExpiry(set.expiresAt);
    if (!set.hasAccessToken) {
        status.access = Access::Missing;
    } else if (!status.expiresAt.isValid()) {
        status.access = Access::Unknown;
    } else {
        // Example: now 10:00:00, expiry 10:04:00, margin 300 gives 240 seconds, so Expiring; with
        // margin 0 it is Valid; an expiry already past gives a negative count, so Expired.
        status.secondsLeft = judgement.now.secsTo(status.expiresAt);
        if (status.secondsLeft <= 0)
            status.access = Access::Expired;
        else if (status.secondsLeft <= judgement.marginSeconds)
            status.access = Access::Expiring;
        else
            status.access = Access::Valid;
    }

    switch (renewal) {
        case ServiceCatalog::Renewal::Direct:
            status.route = Route::Direct;
            // A direct set with no client ID in the environment and none stored has no way to
            // renew, whatever tokens it holds.
            if (judgement.xeroClientId.isEmpty() && set.clientId.isEmpty())
                status.cannotRenew = tr("no Xero client ID (XERO_CLIENT_ID or the stored one)");
            break;
        case ServiceCatalog::Renewal::ThroughBroker:
            status.route = judgement.hasApiKey ? Route::BrokerWithApiKey : Route::Broker;
            break;
        case ServiceCatalog::Renewal::None:
            status.cannotRenew = tr("the suite cannot renew this service");
            break;
    }
    // A missing refresh token is named only when no earlier reason was set, so a set keeps the
    // first reason found.
    if (status.cannotRenew.isEmpty() && !status.hasRefreshToken)
        status.cannotRenew = tr("no refresh token");
    // judge() may replace the state and set the problem, so it runs after access, route and
    // cannotRenew are final.
    status.judge(judgement);
    return status;
}

bool SetHealth::failureStands() const
{
    // A successful last renewal, no record at all, or no failing-since time means there is no
    // standing failure.
    if (!lastRenewal || lastRenewal->ok || !lastRenewal->failingSince.isValid())
        return false;
    // New tokens stored after the failure make it history, whoever stored them.
    return !(refreshTokenAt.isValid() && lastRenewal->renewedAt < refreshTokenAt);
}

void SetHealth::judge(const Judgement &judgement)
{
    const QDateTime &now = judgement.now;
    if (service == ServiceCatalog::Xero && hasRefreshToken && refreshTokenAt.isValid()) {
        const qint64 age = refreshTokenAt.secsTo(now);
        // Example: a refresh token received 55 days ago is past the 50-day threshold, so the
        // warning names the day 60 days after receipt.
        if (age > kXeroRefreshTokenWarningDays * 86400) {
            warnings << tr("refresh token received %1 ago; Xero drops a refresh token left unused for %2 days "
                           "(this one on %3): renew it before then")
                            .arg(formatDuration(age))
                            .arg(kXeroRefreshTokenLifetimeDays)
                            .arg(timeText(refreshTokenAt.addDays(kXeroRefreshTokenLifetimeDays)));
        }
    }

    // A standing failure decides the state by itself: nothing below it runs, so a due set with a
    // reason not to renew is not also marked CannotRenew.
    if (failureStands()) {
        const CredentialStore::RenewalRecord &failure = *lastRenewal;
        switch (failure.cause) {
            case RenewalCause::NeedsReconnect:
                state = State::NeedsReconnect;
                m_problem =
                    tr("the renewal was refused; reconnect the account (sign in again): %1").arg(failure.message);
                return;
            case RenewalCause::AppCredentialsRefused:
                state = State::AppCredentialsRefused;
                m_problem = tr("the app's client ID or secret, or the broker's API key or account, was refused; fix "
                               "them (a sign-in does not help): %1")
                                .arg(failure.message);
                return;
            case RenewalCause::Renewed:
            case RenewalCause::Temporary:
            case RenewalCause::InDoubt:
                break;
        }
        // An outage matters only once the token it keeps from being renewed
        // has stopped working, and then only after the grace period.
        state = failure.cause == RenewalCause::InDoubt ? State::InDoubt : State::Retrying;
        // Example: failing since 09:00, expiry 11:00, margin 600 s, grace 3600 s gives a start of
        // 10:50 and a deadline of 11:50; before then the state is Retrying or InDoubt with no
        // problem.
        QDateTime from = failure.failingSince;
        if (expiresAt.isValid())
            from = std::max(from, expiresAt.addSecs(-judgement.marginSeconds));
        const QDateTime deadline = from.addSecs(judgement.graceSeconds);
        // The window counts from the renewal whose answer was lost, so it can close well before
        // the grace deadline.
        if (state == State::InDoubt && service == ServiceCatalog::Xero)
            retryWindowEndsAt = failure.renewedAt.addSecs(kXeroRetryWindowSeconds);
        // Once the grace deadline has passed, that message wins, even if the retry window has also
        // closed.
        if (now > deadline) {
            m_problem = state == State::InDoubt ? tr("the answers to its renewals have been lost since %1: %2")
                                                      .arg(timeText(failure.failingSince), failure.message)
                                                : tr("renewals have failed temporarily since %1: %2")
                                                      .arg(timeText(failure.failingSince), failure.message);
        } else if (retryWindowEndsAt.isValid() && now > retryWindowEndsAt) {
            m_problem = tr("the answer to the renewal at %1 was lost and Xero's window for a retry ran out at %2; "
                           "renew now, and reconnect if that is refused: %3")
                            .arg(timeText(failure.renewedAt), timeText(retryWindowEndsAt), failure.message);
        }
        return;
    }

    // Only a due set becomes CannotRenew; one that is not yet due keeps the Ok state, with its
    // reason left in cannotRenew.
    if (due() && !cannotRenew.isEmpty()) {
        state = State::CannotRenew;
        m_problem = tr("access token %1 and it cannot be renewed: %2").arg(accessText(), cannotRenew);
    } else {
        state = due() ? State::Expiring : State::Ok;
    }
}

QString SetHealth::timeText(const QDateTime &when)
{
    // Converting to local time first means the same instant prints differently on machines in
    // different time zones.
    return when.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
}

QString SetHealth::accessText() const
{
    switch (access) {
        case Access::NotConnected:
            return tr("not connected");
        case Access::Missing:
            return tr("missing");
        case Access::Unknown:
            return tr("expiry unknown");
        case Access::Valid:
        case Access::Expiring:
            // Valid and Expiring both read as time remaining; the margin only shows in the state.
            return tr("expires in %1").arg(formatDuration(secondsLeft));
        case Access::Expired:
            return tr("expired %1 ago").arg(formatDuration(-secondsLeft));
    }
    // Reached only for a value outside the enumerators, which yields an empty string.
    return QString();
}

QString SetHealth::routeText() const
{
    switch (route) {
        case Route::None:
            return tr("none");
        case Route::Direct:
            return tr("Xero directly");
        case Route::Broker:
            return tr("broker, no API key");
        case Route::BrokerWithApiKey:
            return tr("broker with API key");
    }
    return QString();
}

// These keys are fixed strings, not passed through tr(), so documents read the same in every
// language, unlike accessText().
QString SetHealth::accessKey(Access access)
{
    switch (access) {
        case Access::NotConnected:
            return QStringLiteral("not_connected");
        case Access::Missing:
            return QStringLiteral("missing");
        case Access::Unknown:
            return QStringLiteral("unknown");
        case Access::Valid:
            return QStringLiteral("valid");
        case Access::Expiring:
            return QStringLiteral("expiring");
        case Access::Expired:
            return QStringLiteral("expired");
    }
    return QString();
}

QString SetHealth::routeKey(Route route)
{
    switch (route) {
        case Route::None:
            return QStringLiteral("none");
        case Route::Direct:
            return QStringLiteral("direct");
        case Route::Broker:
            return QStringLiteral("broker");
        case Route::BrokerWithApiKey:
            return QStringLiteral("broker_with_api_key");
    }
    return QString();
}

QString SetHealth::stateKey(State state)
{
    switch (state) {
        case State::Ok:
            return QStringLiteral("ok");
        case State::Expiring:
            return QStringLiteral("expiring");
        case State::Retrying:
            return QStringLiteral("retrying");
        case State::InDoubt:
            return QStringLiteral("in_doubt");
        case State::NeedsReconnect:
            return QStringLiteral("needs_reconnect");
        case State::AppCredentialsRefused:
            return QStringLiteral("app_credentials_refused");
        case State::CannotRenew:
            return QStringLiteral("cannot_renew");
        case State::NotConnected:
            return QStringLiteral("not_connected");
    }
    return QString();
}

// The translated counterpart of stateKey(), for text shown to people.
QString SetHealth::stateName(State state)
{
    switch (state) {
        case State::Ok:
            return tr("ok");
        case State::Expiring:
            return tr("expiring");
        case State::Retrying:
            return tr("retrying");
        case State::InDoubt:
            return tr("in doubt");
        case State::NeedsReconnect:
            return tr("needs reconnect");
        case State::AppCredentialsRefused:
            return tr("app credentials refused");
        case State::CannotRenew:
            return tr("cannot renew");
        case State::NotConnected:
            return tr("not connected");
    }
    return QString();
}

} // namespace skills
