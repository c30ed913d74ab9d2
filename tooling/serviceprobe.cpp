/*
 * Bundles, for one service, a token refresher, a connection check that renews through that
 * refresher, and a broker sign-in manager made on first use, and relays their signals to the
 * owning window. Settings given before the sign-in manager exists are kept in fields and applied
 * when signInManager() creates it. Two flags carry state across calls. m_checkCancelled reroutes
 * the running check's outcome to cancelledCheckFinished(). m_closing makes the end of a renewal
 * close the window once no renewal is out.
 */
#include "tooling/serviceprobe.h"

#include "skills/checks/connectioncheck.h"
#include "skills/store/credentialstore.h"
#include "skills/net/serviceendpoints.h"
#include "skills/renewal/tokenrefresher.h"
#include "tooling/brokeroauthmanager.h"
#include "tooling/signinlinkdialog.h"

#include "tooling/waitindicator.h"

#include <QCloseEvent>
#include <QWidget>

#include <optional>

namespace tooling {

ServiceProbe::ServiceProbe(const QString &service, skills::CredentialStore *store, QWidget *window)
    : QObject(window)
    , m_service(service)
    , m_store(store)
    , m_window(window)
    , m_refresher(new skills::TokenRefresher(store, this))
    , m_brokerUrl(skills::ServiceEndpoints::url(skills::ServiceEndpoints::Broker))
{
    // Both renewal outcomes are passed on before closeIfRenewed(), so the window hears of the end
    // before any close is queued.
    connect(m_refresher, &skills::TokenRefresher::refreshSuccess, this,
            [this](const QString &clientName, const QString &) {
                Q_EMIT renewed(clientName);
                closeIfRenewed();
            });
    connect(m_refresher, &skills::TokenRefresher::refreshFailed, this,
            [this](const QString &clientName, const QString &, const QString &message, skills::RenewalCause cause) {
                Q_EMIT renewalFailed(clientName, message, cause);
                closeIfRenewed();
            });
    // Made after the renewal signals above are connected: a renewal the check
    // asked for reaches the window first, while the check still runs.
    m_check = new skills::ConnectionCheck(store, m_refresher, this);
    m_check->setBrokerUrl(m_brokerUrl);
    connect(m_check, &skills::ConnectionCheck::finished, this,
            [this](const QString &clientName, const QString &, const skills::CheckResult &result) {
                // The flag is cleared as it is used, so the next check reports through
                // checkFinished(); startCheck() clears it too.
                if (m_checkCancelled) {
                    m_checkCancelled = false;
                    Q_EMIT cancelledCheckFinished(clientName, result);
                    return;
                }
                Q_EMIT checkFinished(clientName, result);
            });
}

bool ServiceProbe::isRenewing() const
{
    return m_refresher->isRenewing();
}

bool ServiceProbe::closeWhenRenewed(QCloseEvent *event, WaitIndicator *wait)
{
    // With no renewal out, the window may close at once and m_closing is left as it is.
    if (!isRenewing())
        return true;
    // Stays set: what ends after the renewal (the check's retry) has no
    // window to tell any more.
    m_closing = true;
    // Ignoring the event keeps the window open until closeIfRenewed() closes it.
    event->ignore();
    // No Cancel is offered, so the wait cannot be ended before the renewal's answer is stored or
    // has failed.
    wait->start(tr("Closing once the renewal's answer is stored"), false);
    return false;
}

void ServiceProbe::closeIfRenewed()
{
    // Also returns while another renewal is still out, so the window closes only after the last
    // one ends.
    if (!m_closing || isRenewing())
        return;
    // From the event loop: the window hears of the renewal's end first. A
    // check that asked for the renewal is dropped with the window; what it
    // would still send only reads.
    QMetaObject::invokeMethod(m_window, &QWidget::close, Qt::QueuedConnection);
}

void ServiceProbe::setBrokerUrl(const QString &url)
{
    // The new URL also reaches a sign-in manager made later; one that already exists keeps the URL
    // it was made with.
    m_brokerUrl = url;
    m_check->setBrokerUrl(url);
}

void ServiceProbe::setRequestTimeout(int msec)
{
    // Kept so a sign-in manager made later gets the same timeout.
    m_requestTimeoutMs = msec;
    m_check->setRequestTimeout(msec);
    m_refresher->setRequestTimeout(msec);
    if (m_signInManager)
        m_signInManager->setRequestTimeout(msec);
}

void ServiceProbe::setSignInPollInterval(int msec)
{
    m_pollInterval = msec;
    if (m_signInManager)
        m_signInManager->setPollInterval(msec);
}

void ServiceProbe::startCheck(const QString &clientName)
{
    // Remembered so isFinishingCancelledCheck() can tell this client's renewals apart.
    m_checkClient = clientName;
    m_checkCancelled = false;
    m_check->start(clientName, m_service);
}

bool ServiceProbe::isChecking() const
{
    // A cancelled check that still runs does not count as checking.
    return m_check->isRunning() && !m_checkCancelled;
}

void ServiceProbe::cancelCheck()
{
    // The check itself runs on: a renewal it sent must still reach the store,
    // or a rotated refresh token would be lost with its answer.
    if (m_check->isRunning())
        m_checkCancelled = true;
}

bool ServiceProbe::isFinishingCancelledCheck(const QString &clientName) const
{
    // True only while the cancelled check still runs, and only for the client it was started for.
    return m_checkCancelled && m_check->isRunning() && clientName == m_checkClient;
}

void ServiceProbe::renew(const QString &clientName)
{
    // Renewals always use the current broker URL, including one set after the probe was made.
    m_refresher->refreshTokens(clientName, m_service, m_brokerUrl);
}

bool ServiceProbe::startSignIn(const QString &clientName)
{
    // The first call creates the sign-in manager, with the stored poll interval and timeout.
    return signInManager()->startOAuthFlow(clientName);
}

void ServiceProbe::cancelSignIn()
{
    if (m_signInManager)
        m_signInManager->cancel();
}

skills::ServiceCredential ServiceProbe::storedSet(const QString &clientName) const
{
    // With no store, or no client under that listed name, the result is an empty set; value() also
    // gives an empty set when the client has none for this service.
    const std::optional<skills::ClientProfile> profile =
        m_store ? m_store->clientForListedName(clientName) : std::nullopt;
    return profile ? profile->services.value(m_service) : skills::ServiceCredential();
}

bool ServiceProbe::saveSignIn(const QString &clientName, const skills::ServiceCredential &set, QString *error)
{
    return m_store->mergeServices(clientName, {{m_service, set}}, error);
}

bool ServiceProbe::updateSet(const QString &clientName,
                             const std::function<void(skills::ServiceCredential &set, bool existed)> &change,
                             QString *error)
{
    // With no store, the error is filled in when asked for and nothing is written.
    if (!m_store) {
        if (error)
            *error = tr("Credential database is not open");
        return false;
    }
    return m_store->updateClient(
        clientName,
        [this, &change](skills::ClientProfile &stored, bool, QString *) {
            // Read before operator[] below, which inserts an empty set when there is none and
            // would make contains() always true afterwards.
            const bool existed = stored.services.contains(m_service);
            change(stored.services[m_service], existed);
            // The callback always returns true; the outcome comes only from updateClient().
            return true;
        },
        error);
}

BrokerOAuthManager *ServiceProbe::signInManager()
{
    if (m_signInManager)
        return m_signInManager;
    m_signInManager = new BrokerOAuthManager(m_service, m_brokerUrl, this);
    // Only positive values are applied, so 0 leaves the manager's own default.
    if (m_pollInterval > 0)
        m_signInManager->setPollInterval(m_pollInterval);
    if (m_requestTimeoutMs > 0)
        m_signInManager->setRequestTimeout(m_requestTimeoutMs);
    connect(m_signInManager, &BrokerOAuthManager::signInStarted, this, &ServiceProbe::signInStarted);
    connect(m_signInManager, &BrokerOAuthManager::signInEnded, this, &ServiceProbe::signInEnded);
    connect(m_signInManager, &BrokerOAuthManager::signInLinkReady, this,
            [this](const QString &clientName, const QUrl &url, bool browserOpened) {
                Q_EMIT signInLinkReady(clientName, url, browserOpened);
                // The link dialog is shown only when no browser opened, after the window has had
                // the signal.
                if (!browserOpened)
                    SignInLinkDialog::showFor(m_signInManager, clientName, url, m_window);
            });
    connect(m_signInManager, &BrokerOAuthManager::signInCancelled, this, &ServiceProbe::signInCancelled);
    connect(m_signInManager, &BrokerOAuthManager::oauthSuccess, this, &ServiceProbe::signedIn);
    connect(m_signInManager, &BrokerOAuthManager::oauthError, this, &ServiceProbe::signInFailed);
    connect(m_signInManager, &BrokerOAuthManager::statusUpdate, this, &ServiceProbe::signInStatus);
    return m_signInManager;
}

} // namespace tooling
