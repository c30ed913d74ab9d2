/*
 * Runs the Deputy diagnostics window: a connection test panel lists the clients, and a
 * ServiceProbe runs checks and broker sign-ins against the credential store. A test request goes
 * from the panel through handleConnectionRequest to the probe, and its checkFinished result picks
 * a dialog; where tokens or an endpoint are missing or rejected, that dialog offers a sign-in.
 * Sign-in results arrive through the signals wired in connectSignIn, and handleSignInSuccess
 * settles an endpoint and writes the new tokens into the stored set. report keeps the status bar
 * and the panel saying the same thing, and the connect action is re-enabled from the chosen
 * client's stored set.
 */
#include "rosterprobe/deputywindow.h"

#include "skills/store/credentialstore.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"
#include "tooling/databaselabel.h"
#include "tooling/reloadaction.h"
#include "tooling/brokeroauthmanager.h"
#include "tooling/serviceprobe.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/plaintextbox.h"
#include "tooling/waitindicator.h"

#include <QAction>
#include <QInputDialog>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QToolBar>

#include <optional>

using skills::CheckResult;
using skills::ServiceCatalog;
using tooling::PlainTextBox;

// The probe works on the same store and is parented to the window, so it lives as long as the
// window; the store may be null, and the methods below check it before use.
DeputyWindow::DeputyWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_probe(new tooling::ServiceProbe(ServiceCatalog::Deputy, store, this))
{
    setWindowTitle(tr("Deputy Connection Diagnostics"));
    // What the desktop entry, the window list and a screen reader call it agree.
    setAccessibleName(tr("rosterprobe \u2014 Deputy Connection Diagnostics"));

    // The panel shows the catalog's display name for the service, and its test requests and client
    // choices drive the rest of the window.
    auto *panel =
        new tooling::ConnectionTestWidget(ServiceCatalog::find(ServiceCatalog::Deputy).displayName, m_store, this);
    setCentralWidget(panel);
    connect(panel, &tooling::ConnectionTestWidget::connectionTestRequested, this,
            &DeputyWindow::handleConnectionRequest);
    connect(m_probe, &tooling::ServiceProbe::checkFinished, this, &DeputyWindow::handleCheckFinished);

    auto *tools = addToolBar(tr("Connection"));
    tools->setObjectName(QStringLiteral("connectionToolBar"));
    tools->setMovable(false);
    m_connectAction = tools->addAction(tr("Connect to Deputy..."));
    m_connectAction->setObjectName(QStringLiteral("connectDeputyAction"));
    m_connectAction->setToolTip(tr("Sign the chosen client in to Deputy through the broker; offered while its "
                                   "Deputy set lacks tokens or an endpoint"));
    // The action signs in whichever client the panel has chosen at the moment it is triggered;
    // connectClient ignores an empty choice.
    connect(m_connectAction, &QAction::triggered, this, [this, panel] { connectClient(panel->selectedClient()); });
    // Enabling is recomputed when the choice changes and when the store reloads, because either
    // can change whether the chosen client's set lacks tokens or an endpoint.
    connect(panel, &tooling::ConnectionTestWidget::clientChosen, this, &DeputyWindow::updateConnectAction);
    if (m_store)
        connect(m_store, &skills::CredentialStore::reloaded, this, &DeputyWindow::updateConnectAction);

    m_wait = new tooling::WaitIndicator(this);
    connect(m_wait, &tooling::WaitIndicator::cancelled, this, [this] {
        // Only the waiting stops: a renewal the test sent still stores its answer.
        m_probe->cancelCheck();
        report(tr("Deputy connection test for %1 cancelled").arg(m_testedClient));
    });
    // A check cancelled from the wait indicator can still finish later; its outcome then goes only
    // to the status bar, with no dialog and no change to the panel.
    connect(m_probe, &tooling::ServiceProbe::cancelledCheckFinished, this,
            [this](const QString &clientName, const CheckResult &result) {
                statusBar()->showMessage(tr("The cancelled Deputy test of %1 ended: %2")
                                             .arg(clientName, CheckResult::outcomeName(result.outcome)));
            });

    // The button is shown and hidden by the probe's sign-in signals, so connectSignIn has to run
    // after it exists.
    m_cancelSignInButton = new QPushButton(tr("Cancel Sign-in"), this);
    m_cancelSignInButton->setObjectName(QStringLiteral("cancelSignInButton"));
    m_cancelSignInButton->hide();
    connect(m_cancelSignInButton, &QPushButton::clicked, m_probe, &tooling::ServiceProbe::cancelSignIn);
    connectSignIn();
    statusBar()->addPermanentWidget(m_wait);
    statusBar()->addPermanentWidget(m_cancelSignInButton);
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));
    // No menu here: the window itself carries the shortcut.
    addAction(new tooling::ReloadAction(m_store, this));
    statusBar()->showMessage(tr("Ready"));
    // Sets the action's first state from whichever client the panel has chosen, if any.
    updateConnectAction();
}

// True for a missing set or for one that lacks any of the access token, the refresh token or the
// endpoint; a set with both tokens and an empty endpoint still counts as needing a connection.
bool DeputyWindow::needsConnection(const skills::ServiceCredential *set)
{
    return !set || set->accessToken.isEmpty() || set->refreshToken.isEmpty() || set->endpoint.isEmpty();
}

void DeputyWindow::updateConnectAction()
{
    // The panel is looked up again on each call, and a missing panel is treated as no chosen
    // client, which leaves the action disabled.
    auto *panel = qobject_cast<tooling::ConnectionTestWidget *>(centralWidget());
    const QString client = panel ? panel->selectedClient() : QString();
    // A client that is no longer listed, or a null store, gives no profile and so a disabled
    // action.
    const std::optional<skills::ClientProfile> profile =
        (m_store && !client.isEmpty()) ? m_store->clientForListedName(client) : std::nullopt;
    bool needed = false;
    if (profile) {
        // A profile without a Deputy set is passed on as a null pointer, which needsConnection
        // counts as needing a connection.
        const auto set = profile->services.constFind(ServiceCatalog::Deputy);
        needed = needsConnection(set == profile->services.cend() ? nullptr : &set.value());
    }
    m_connectAction->setEnabled(needed);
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

// The client is looked up again by its listed name, so the test always sees what the store holds
// now; the display name the panel passes is not used.
void DeputyWindow::handleConnectionRequest(const QString &clientName, const QString &displayName)
{
    Q_UNUSED(displayName);

    const std::optional<skills::ClientProfile> client =
        m_store ? m_store->clientForListedName(clientName) : std::nullopt;
    // A client that has vanished gets only an error, because there is nothing left to sign in.
    if (!client) {
        report(tr("Client %1 is no longer available").arg(clientName));
        PlainTextBox::critical(this, tr("Client missing"),
                               tr("Client %1 is no longer available.").arg(PlainTextBox::clipped(clientName)));
        return;
    }
    // A client without a Deputy set is offered a sign-in instead of a test, because it has no
    // tokens to check.
    if (!client->services.contains(ServiceCatalog::Deputy)) {
        report(tr("No Deputy credentials stored for %1").arg(clientName));
        offerConnection(clientName, tr("Credentials missing"),
                        tr("No Deputy credentials stored for %1.").arg(PlainTextBox::clipped(clientName)));
        return;
    }

    report(tr("Asking Deputy about %1...").arg(clientName));
    // The name is kept so the cancel handler can name the client; the wait starts before the
    // check, and handleCheckFinished stops it.
    m_testedClient = clientName;
    m_wait->start(tr("Testing the Deputy connection of %1").arg(clientName));
    m_probe->startCheck(clientName);
}

// Ok is the default button, so only the explicit Connect to Deputy button starts a sign-in.
void DeputyWindow::offerConnection(const QString &clientName, const QString &title, const QString &text)
{
    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(title);
    PlainTextBox::setTexts(&box, text,
                           tr("Connect to Deputy signs %1 in through the broker and stores the tokens in its "
                              "Deputy set; its other sets stay as they are.")
                               .arg(PlainTextBox::clipped(clientName)));
    box.addButton(QMessageBox::Ok);
    QPushButton *connectButton = box.addButton(tr("Connect to Deputy"), QMessageBox::ActionRole);
    box.setDefaultButton(QMessageBox::Ok);
    box.exec();
    if (box.clickedButton() == connectButton)
        connectClient(clientName);
}

// An empty name, such as one from a panel with nothing chosen, does nothing; the status line
// changes only when startSignIn reports that the sign-in began.
void DeputyWindow::connectClient(const QString &clientName)
{
    if (clientName.isEmpty())
        return;
    if (m_probe->startSignIn(clientName))
        report(tr("Connecting %1 to Deputy...").arg(clientName));
}

// The probe is handed the event and the wait indicator and decides whether the window may close
// now; the base close handling runs only when it returns true.
void DeputyWindow::closeEvent(QCloseEvent *event)
{
    if (m_probe->closeWhenRenewed(event, m_wait))
        QMainWindow::closeEvent(event);
}

void DeputyWindow::handleCheckFinished(const QString &clientName, const CheckResult &result)
{
    if (m_probe->isClosing())
        return; // the outcome is in the store's renewal record; the window goes
    // Stopping the wait before the switch covers every outcome below.
    m_wait->stop();
    // The clipped name goes into dialog text, while the status bar and the panel get the full
    // name.
    const QString client = PlainTextBox::clipped(clientName);
    switch (result.outcome) {
        case CheckResult::Outcome::Ok:
            // result.answer carries the user that Deputy says the token belongs to.
            report(tr("Deputy connection for %1 verified").arg(clientName));
            PlainTextBox::information(this, tr("Connection verified"),
                                      tr("Deputy accepted the stored token of %1; it belongs to the user %2.")
                                          .arg(client, PlainTextBox::clipped(result.answer)));
            return;
        case CheckResult::Outcome::NeedsReconnect:
            report(tr("Deputy connection test for %1 failed").arg(clientName));
            // A refused token is the only outcome that offers a reconnect straight away.
            offerReconnect(clientName, result.message);
            return;
        case CheckResult::Outcome::Temporary: {
            // No sign-in is offered: it would go through the same unreachable
            // broker, and nothing says the connection is broken.
            QString reason = result.message.trimmed();
            // Trailing periods are dropped so the added sentence does not double them: a message
            // such as "Host not found.." becomes "Host not found. Try again later."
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
        case CheckResult::Outcome::NotChecked: {
            report(tr("Deputy connection for %1 not checked").arg(clientName));
            // For a check that was not run, the stored set decides the dialog: a set still lacking
            // tokens or an endpoint is offered a sign-in, and a complete set gets only the
            // warning.
            const skills::ServiceCredential set = m_probe->storedSet(clientName);
            if (needsConnection(&set))
                offerConnection(clientName, tr("Connection not checked"), PlainTextBox::clipped(result.message));
            else
                PlainTextBox::warning(this, tr("Connection not checked"), PlainTextBox::clipped(result.message));
            return;
        }
    }
}

// Only the Reconnect button starts a sign-in; Cancel or closing the box leaves the stored set as
// it was.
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

// Routes the probe's sign-in signals to the window: the cancel button's visibility, the waiting
// text, and the reports of each outcome.
void DeputyWindow::connectSignIn()
{
    connect(m_probe, &tooling::ServiceProbe::signInStarted, m_cancelSignInButton, &QWidget::show);
    connect(m_probe, &tooling::ServiceProbe::signInEnded, m_cancelSignInButton, &QWidget::hide);
    // While the browser sign-in is pending, the panel shows the broker's waiting text, which
    // depends on whether the link was opened; the status bar keeps its last message.
    connect(m_probe, &tooling::ServiceProbe::signInLinkReady, this, [this](const QString &, const QUrl &, bool opened) {
        if (auto *panel = qobject_cast<tooling::ConnectionTestWidget *>(centralWidget()))
            panel->showOutcome(tooling::BrokerOAuthManager::waitingMessage(opened));
    });
    connect(m_probe, &tooling::ServiceProbe::signInCancelled, this,
            [this](const QString &clientName) { report(tr("Deputy sign-in for %1 cancelled").arg(clientName)); });
    // The fifth value of signedIn is dropped, and the others go on to be saved.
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

// Picks the endpoint to store. It prefers a valid endpoint from the broker, then a valid stored
// one when the broker named none, and otherwise one the user types; an empty result means none is
// stored.
QString DeputyWindow::endpointFor(const QString &clientName, const QString &fromBroker)
{
    const QString offered = fromBroker.trimmed();
    // A broker value in which deputyEndpointProblem finds nothing wrong is used at once, without
    // reading the store.
    if (!offered.isEmpty() && skills::ServiceEndpoints::deputyEndpointProblem(offered).isEmpty())
        return offered;
    // Read from the file: another program may have stored one meanwhile.
    if (m_store)
        m_store->checkForChanges();
    const QString stored = m_probe->storedSet(clientName).endpoint;
    // A stored endpoint is reused without asking only when the broker named none; when the broker
    // named an invalid one, the user is asked even if an endpoint is stored, and the stored one
    // becomes the starting text.
    if (offered.isEmpty() && !stored.isEmpty() && skills::ServiceEndpoints::deputyEndpointProblem(stored).isEmpty())
        return stored;
    // With the client gone (or the database closed) the save says why; no question first.
    if (!m_store || !m_store->clientForListedName(clientName))
        return QString();

    QString note = offered.isEmpty()
        ? tr("The broker named no Deputy endpoint for %1.").arg(PlainTextBox::clipped(clientName))
        : tr("The broker named %1 as the Deputy endpoint of %2; it is not an https address under deputy.com.")
              .arg(PlainTextBox::clipped(offered), PlainTextBox::clipped(clientName));
    // The prompt starts from the stored endpoint, and after a rejected entry it starts from that
    // entry, so the user can correct it.
    QString typed = stored;
    for (;;) {
        bool accepted = false;
        typed = QInputDialog::getText(
                    this, tr("Deputy endpoint"),
                    tr("%1\nEnter the address of the client's Deputy install, for example "
                       "https://acme.au.deputy.com (left empty or cancelled, the sign-in is saved without one):")
                        .arg(note),
                    QLineEdit::Normal, typed, &accepted)
                    .trimmed();
        // Nothing typed means not known yet, as in the setups.
        if (!accepted || typed.isEmpty())
            return QString();
        if (skills::ServiceEndpoints::deputyEndpointProblem(typed).isEmpty())
            return typed;
        // Each rejected entry replaces the note and the loop asks again; it ends only on a valid
        // address, an empty entry or a cancel.
        note = tr("%1 is not an https address under deputy.com.").arg(PlainTextBox::clipped(typed));
    }
}

void DeputyWindow::handleSignInSuccess(const QString &clientName, const QString &accessToken,
                                       const QString &refreshToken, const QString &expiresAt, const QString &endpoint)
{
    // The endpoint is settled before writing, so any question it asks comes before the save, and
    // the save sees the file as it is after the answer.
    const QString chosenEndpoint = endpointFor(clientName, endpoint);

    // Only what the sign-in brings changes, in the set as the file holds it
    // at the moment of writing: its app credentials, region and other fields,
    // and the client's other sets, stay as whoever stored them.
    bool existed = false;
    QString error;
    // updateSet gives the editor the set and whether it already existed; existed then picks
    // Connected or Reconnected as the dialog title.
    const bool saved = m_probe->updateSet(
        clientName,
        [&](skills::ServiceCredential &set, bool had) {
            existed = had;
            set.accessToken = accessToken;
            set.refreshToken = refreshToken;
            set.expiresAt = expiresAt;
            // An empty chosen endpoint keeps the endpoint the set already had instead of clearing
            // it.
            if (!chosenEndpoint.isEmpty())
                set.endpoint = chosenEndpoint;
        },
        &error);
    if (!saved) {
        report(tr("Deputy sign-in for %1 not saved").arg(clientName));
        PlainTextBox::critical(this, tr("Save failed"),
                               tr("The new Deputy sign-in of %1 could not be saved: %2")
                                   .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(error)));
        return;
    }
    report(tr("Deputy sign-in for %1 saved").arg(clientName));
    // The saved tokens can make the set complete, so the action's state is recomputed.
    updateConnectAction();
    // The endpoint is read back from the store rather than taken from chosenEndpoint, so an
    // endpoint kept from before also counts as stored.
    if (m_probe->storedSet(clientName).endpoint.isEmpty()) {
        PlainTextBox::warning(this, existed ? tr("Reconnected") : tr("Connected"),
                              tr("The new Deputy sign-in of %1 is saved, but no Deputy endpoint is stored: the "
                                 "connection cannot be tested until one is (setupwizard or setupconsole take it).")
                                  .arg(PlainTextBox::clipped(clientName)));
        return;
    }
    PlainTextBox::information(this, existed ? tr("Reconnected") : tr("Connected"),
                              tr("The new Deputy sign-in of %1 is saved. Test the connection to ask Deputy.")
                                  .arg(PlainTextBox::clipped(clientName)));
}
