#include "rosterprobe/deputywindow.h"

#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "skills/serviceendpoints.h"
#include "skills/tokenrefresher.h"
#include "tooling/databaselabel.h"
#include "tooling/reloadaction.h"
#include "tooling/brokeroauthmanager.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/plaintextbox.h"
#include "tooling/signinlinkdialog.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

#include <optional>

using skills::ConnectionCheck;
using skills::ServiceCatalog;
using tooling::PlainTextBox;

DeputyWindow::DeputyWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_refresher(store ? new skills::TokenRefresher(store, this) : nullptr)
    , m_check(store ? new ConnectionCheck(store, m_refresher, this) : nullptr)
    , m_brokerUrl(skills::ServiceEndpoints::url(skills::ServiceEndpoints::Broker))
{
    setWindowTitle(tr("Deputy Connection Diagnostics"));

    auto *panel = new tooling::ConnectionTestWidget(ServiceCatalog::find(ServiceCatalog::Deputy).displayName, m_store,
                                                  this);
    setCentralWidget(panel);
    connect(panel, &tooling::ConnectionTestWidget::connectionTestRequested, this,
            &DeputyWindow::handleConnectionRequest);
    if (m_check) {
        m_check->setBrokerUrl(m_brokerUrl);
        connect(m_check, &ConnectionCheck::finished, this, &DeputyWindow::handleCheckFinished);
    }

    m_cancelSignInButton = new QPushButton(tr("Cancel Sign-in"), this);
    m_cancelSignInButton->setObjectName(QStringLiteral("cancelSignInButton"));
    m_cancelSignInButton->hide();
    connect(m_cancelSignInButton, &QPushButton::clicked, this, [this] {
        if (m_signInManager)
            m_signInManager->cancel();
    });
    statusBar()->addPermanentWidget(m_cancelSignInButton);
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));
    // No menu here: the window itself carries the shortcut.
    addAction(new tooling::ReloadAction(m_store, this));
    statusBar()->showMessage(tr("Ready"));
}

void DeputyWindow::setBrokerUrl(const QString &url)
{
    m_brokerUrl = url;
    if (m_check)
        m_check->setBrokerUrl(url);
}

void DeputyWindow::setRequestTimeout(int msec)
{
    m_requestTimeoutMs = msec;
    if (m_check)
        m_check->setRequestTimeout(msec);
    if (m_refresher)
        m_refresher->setRequestTimeout(msec);
    if (m_signInManager)
        m_signInManager->setRequestTimeout(msec);
}

void DeputyWindow::setSignInPollInterval(int msec)
{
    m_pollInterval = msec;
    if (m_signInManager)
        m_signInManager->setPollInterval(msec);
}

void DeputyWindow::report(const QString &text)
{
    // The panel and the status bar say the same, and an outcome stays until
    // the next step replaces it.
    statusBar()->showMessage(text);
    if (auto *panel = qobject_cast<tooling::ConnectionTestWidget *>(centralWidget()))
        panel->showOutcome(text);
}

void DeputyWindow::handleConnectionRequest(const QString &clientName, const QString &displayName)
{
    Q_UNUSED(displayName);

    const std::optional<skills::ClientProfile> client = m_store ? m_store->clientForListedName(clientName) : std::nullopt;
    if (!client) {
        report(tr("Client %1 is no longer available").arg(clientName));
        PlainTextBox::critical(this, tr("Client missing"),
                               tr("Client %1 is no longer available.").arg(PlainTextBox::clipped(clientName)));
        return;
    }
    if (!client->services.contains(ServiceCatalog::Deputy)) {
        report(tr("No Deputy credentials stored for %1").arg(clientName));
        PlainTextBox::warning(this, tr("Credentials missing"),
                              tr("No Deputy credentials stored for %1.").arg(PlainTextBox::clipped(clientName)));
        return;
    }

    report(tr("Asking Deputy about %1...").arg(clientName));
    m_check->start(clientName, ServiceCatalog::Deputy);
}

void DeputyWindow::handleCheckFinished(const QString &clientName, const QString &service,
                                       const ConnectionCheck::Result &result)
{
    Q_UNUSED(service);
    const QString client = PlainTextBox::clipped(clientName);
    switch (result.outcome) {
    case ConnectionCheck::Outcome::Ok:
        report(tr("Deputy connection for %1 verified").arg(clientName));
        PlainTextBox::information(this, tr("Connection verified"),
                                  tr("Deputy accepted the stored token of %1; it belongs to the user %2.")
                                      .arg(client, PlainTextBox::clipped(result.answer)));
        return;
    case ConnectionCheck::Outcome::NeedsReconnect:
        report(tr("Deputy connection test for %1 failed").arg(clientName));
        offerReconnect(clientName, result.message);
        return;
    case ConnectionCheck::Outcome::Failed:
        report(tr("Deputy connection test for %1 failed").arg(clientName));
        PlainTextBox::warning(this, tr("Connection test failed"), PlainTextBox::clipped(result.message));
        return;
    case ConnectionCheck::Outcome::NotChecked:
        report(tr("Deputy connection for %1 not checked").arg(clientName));
        PlainTextBox::warning(this, tr("Connection not checked"), PlainTextBox::clipped(result.message));
        return;
    }
}

void DeputyWindow::offerReconnect(const QString &clientName, const QString &reason)
{
    QMessageBox question(this);
    question.setIcon(QMessageBox::Warning);
    question.setWindowTitle(tr("Reconnect to Deputy"));
    PlainTextBox::setTexts(&question, PlainTextBox::clipped(reason),
                           tr("Would you like to reconnect %1 to Deputy? Your browser opens Deputy's sign-in.")
                               .arg(PlainTextBox::clipped(clientName)));
    QPushButton *reconnect = question.addButton(tr("Reconnect"), QMessageBox::AcceptRole);
    question.addButton(QMessageBox::Cancel);
    question.exec();
    if (question.clickedButton() != reconnect)
        return;
    if (signInManager()->startOAuthFlow(clientName))
        report(tr("Reconnecting %1 to Deputy...").arg(clientName));
}

tooling::BrokerOAuthManager *DeputyWindow::signInManager()
{
    if (!m_signInManager) {
        m_signInManager = new tooling::BrokerOAuthManager(ServiceCatalog::Deputy, m_brokerUrl, this);
        if (m_pollInterval > 0)
            m_signInManager->setPollInterval(m_pollInterval);
        if (m_requestTimeoutMs > 0)
            m_signInManager->setRequestTimeout(m_requestTimeoutMs);
        connect(m_signInManager, &tooling::BrokerOAuthManager::signInStarted, m_cancelSignInButton,
                &QWidget::show);
        connect(m_signInManager, &tooling::BrokerOAuthManager::signInEnded, m_cancelSignInButton, &QWidget::hide);
        connect(m_signInManager, &tooling::BrokerOAuthManager::signInLinkReady, this,
                [this](const QString &clientName, const QUrl &url, bool browserOpened) {
                    if (auto *panel = qobject_cast<tooling::ConnectionTestWidget *>(centralWidget()))
                        panel->showOutcome(tooling::BrokerOAuthManager::waitingMessage(browserOpened));
                    if (!browserOpened)
                        tooling::SignInLinkDialog::showFor(m_signInManager, clientName, url, this);
                });
        connect(m_signInManager, &tooling::BrokerOAuthManager::signInCancelled, this, [this](const QString &clientName) {
            report(tr("Deputy sign-in for %1 cancelled").arg(clientName));
        });
        connect(m_signInManager, &tooling::BrokerOAuthManager::oauthSuccess, this,
                [this](const QString &clientName, const QString &accessToken, const QString &refreshToken,
                       const QString &expiresAt, const QString &realmId, const QString &endpoint) {
                    Q_UNUSED(realmId);
                    handleSignInSuccess(clientName, accessToken, refreshToken, expiresAt, endpoint);
                });
        connect(m_signInManager, &tooling::BrokerOAuthManager::oauthError, this, [this](const QString &message) {
            report(tr("Deputy sign-in failed"));
            PlainTextBox::critical(this, tr("Sign-in failed"), PlainTextBox::clipped(message));
        });
        connect(m_signInManager, &tooling::BrokerOAuthManager::statusUpdate, this,
                [this](const QString &message) { report(message); });
    }
    return m_signInManager;
}

void DeputyWindow::handleSignInSuccess(const QString &clientName, const QString &accessToken,
                                       const QString &refreshToken, const QString &expiresAt,
                                       const QString &endpoint)
{
    // Only what the sign-in renews changes; the set's app credentials, region
    // and other fields stay as stored.
    const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(clientName);
    skills::ServiceCredential set =
        profile ? profile->services.value(ServiceCatalog::Deputy) : skills::ServiceCredential();
    set.accessToken = accessToken;
    set.refreshToken = refreshToken;
    set.expiresAt = expiresAt;
    if (!endpoint.isEmpty())
        set.endpoint = endpoint;

    QString error;
    if (!m_store->mergeServices(clientName, {{ServiceCatalog::Deputy, set}}, &error)) {
        report(tr("Deputy sign-in for %1 not saved").arg(clientName));
        PlainTextBox::critical(this, tr("Save failed"),
                               tr("The new Deputy sign-in of %1 could not be saved: %2")
                                   .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(error)));
        return;
    }
    report(tr("Deputy sign-in for %1 saved").arg(clientName));
    PlainTextBox::information(this, tr("Reconnected"),
                              tr("The new Deputy sign-in of %1 is saved. Test the connection to ask Deputy.")
                                  .arg(PlainTextBox::clipped(clientName)));
}
