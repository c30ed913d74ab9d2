#include "rosterprobe/deputywindow.h"

#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tooling/databaselabel.h"
#include "tooling/reloadaction.h"
#include "tooling/brokeroauthmanager.h"
#include "tooling/serviceprobe.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/plaintextbox.h"

#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>

#include <optional>

using skills::CheckResult;
using skills::ServiceCatalog;
using tooling::PlainTextBox;

DeputyWindow::DeputyWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_probe(new tooling::ServiceProbe(ServiceCatalog::Deputy, store, this))
{
    setWindowTitle(tr("Deputy Connection Diagnostics"));

    auto *panel = new tooling::ConnectionTestWidget(ServiceCatalog::find(ServiceCatalog::Deputy).displayName, m_store,
                                                  this);
    setCentralWidget(panel);
    connect(panel, &tooling::ConnectionTestWidget::connectionTestRequested, this,
            &DeputyWindow::handleConnectionRequest);
    connect(m_probe, &tooling::ServiceProbe::checkFinished, this, &DeputyWindow::handleCheckFinished);

    m_cancelSignInButton = new QPushButton(tr("Cancel Sign-in"), this);
    m_cancelSignInButton->setObjectName(QStringLiteral("cancelSignInButton"));
    m_cancelSignInButton->hide();
    connect(m_cancelSignInButton, &QPushButton::clicked, m_probe, &tooling::ServiceProbe::cancelSignIn);
    connectSignIn();
    statusBar()->addPermanentWidget(m_cancelSignInButton);
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));
    // No menu here: the window itself carries the shortcut.
    addAction(new tooling::ReloadAction(m_store, this));
    statusBar()->showMessage(tr("Ready"));
}

QString DeputyWindow::brokerUrl() const
{
    return m_probe->brokerUrl();
}

void DeputyWindow::setBrokerUrl(const QString &url)
{
    m_probe->setBrokerUrl(url);
}

void DeputyWindow::setRequestTimeout(int msec)
{
    m_probe->setRequestTimeout(msec);
}

void DeputyWindow::setSignInPollInterval(int msec)
{
    m_probe->setSignInPollInterval(msec);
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
    m_probe->startCheck(clientName);
}

void DeputyWindow::handleCheckFinished(const QString &clientName, const CheckResult &result)
{
    const QString client = PlainTextBox::clipped(clientName);
    switch (result.outcome) {
    case CheckResult::Outcome::Ok:
        report(tr("Deputy connection for %1 verified").arg(clientName));
        PlainTextBox::information(this, tr("Connection verified"),
                                  tr("Deputy accepted the stored token of %1; it belongs to the user %2.")
                                      .arg(client, PlainTextBox::clipped(result.answer)));
        return;
    case CheckResult::Outcome::NeedsReconnect:
        report(tr("Deputy connection test for %1 failed").arg(clientName));
        offerReconnect(clientName, result.message);
        return;
    case CheckResult::Outcome::Temporary: {
        // No sign-in is offered: it would go through the same unreachable
        // broker, and nothing says the connection is broken.
        QString reason = result.message.trimmed();
        while (reason.endsWith(QLatin1Char('.')))
            reason.chop(1);
        const QString text = tr("%1. Try again later.").arg(reason);
        report(text);
        PlainTextBox::warning(this, tr("Deputy unreachable"), PlainTextBox::clipped(text));
        return;
    }
    case CheckResult::Outcome::AppCredentialsRefused:
        report(tr("Deputy connection test for %1: app credentials refused").arg(clientName));
        PlainTextBox::warning(this, tr("App credentials refused"),
                              tr("%1\n\nFix the broker's API key or account; signing in again will not help.")
                                  .arg(PlainTextBox::clipped(result.message)));
        return;
    case CheckResult::Outcome::Failed:
        report(tr("Deputy connection test for %1 failed").arg(clientName));
        PlainTextBox::warning(this, tr("Connection test failed"), PlainTextBox::clipped(result.message));
        return;
    case CheckResult::Outcome::NotChecked:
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
    if (m_probe->startSignIn(clientName))
        report(tr("Reconnecting %1 to Deputy...").arg(clientName));
}

void DeputyWindow::connectSignIn()
{
    connect(m_probe, &tooling::ServiceProbe::signInStarted, m_cancelSignInButton, &QWidget::show);
    connect(m_probe, &tooling::ServiceProbe::signInEnded, m_cancelSignInButton, &QWidget::hide);
    connect(m_probe, &tooling::ServiceProbe::signInLinkReady, this, [this](const QString &, const QUrl &, bool opened) {
        if (auto *panel = qobject_cast<tooling::ConnectionTestWidget *>(centralWidget()))
            panel->showOutcome(tooling::BrokerOAuthManager::waitingMessage(opened));
    });
    connect(m_probe, &tooling::ServiceProbe::signInCancelled, this, [this](const QString &clientName) {
        report(tr("Deputy sign-in for %1 cancelled").arg(clientName));
    });
    connect(m_probe, &tooling::ServiceProbe::signedIn, this,
            [this](const QString &clientName, const QString &accessToken, const QString &refreshToken,
                   const QString &expiresAt, const QString &, const QString &endpoint) {
                handleSignInSuccess(clientName, accessToken, refreshToken, expiresAt, endpoint);
            });
    connect(m_probe, &tooling::ServiceProbe::signInFailed, this, [this](const QString &message) {
        report(tr("Deputy sign-in failed"));
        PlainTextBox::critical(this, tr("Sign-in failed"), PlainTextBox::clipped(message));
    });
    connect(m_probe, &tooling::ServiceProbe::signInStatus, this, [this](const QString &message) { report(message); });
}

void DeputyWindow::handleSignInSuccess(const QString &clientName, const QString &accessToken,
                                       const QString &refreshToken, const QString &expiresAt,
                                       const QString &endpoint)
{
    // Only what the sign-in renews changes; the set's app credentials, region
    // and other fields stay as stored.
    skills::ServiceCredential set = m_probe->storedSet(clientName);
    set.accessToken = accessToken;
    set.refreshToken = refreshToken;
    set.expiresAt = expiresAt;
    if (!endpoint.isEmpty())
        set.endpoint = endpoint;

    QString error;
    if (!m_probe->saveSignIn(clientName, set, &error)) {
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
