#include "ledgerprobe/quickbookswindow.h"

#include "ledgerprobe/accountconnector.h"
#include "ledgerprobe/activitylog.h"
#include "ledgerprobe/tokenrecovery.h"

#include "skills/store/credentialstore.h"
#include "skills/services/emptystoreadvice.h"
#include "skills/services/servicecatalog.h"
#include "tooling/databaselabel.h"
#include "tooling/reloadaction.h"
#include "tooling/serviceprobe.h"
#include "tooling/clientfilter.h"
#include "tooling/clientlistmodel.h"
#include "tooling/clientsortfiltermodel.h"
#include "tooling/plaintextbox.h"
#include "tooling/waitindicator.h"

#include <QAction>
#include <QCloseEvent>
#include <QComboBox>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QStatusBar>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

namespace {

using skills::ServiceCatalog;
using tooling::PlainTextBox;

QString noClientsEntry()
{
    return QuickBooksWindow::tr("(No QuickBooks clients configured)");
}

QString noMatchEntry()
{
    return QuickBooksWindow::tr("(No client matches the filter)");
}

QString noClientsHint(const skills::CredentialStore *store)
{
    return skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::QuickBooksConnections, store->databasePath(),
                                          QStringLiteral("ledgerprobe"));
}

} // namespace

QuickBooksWindow::QuickBooksWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_probe(new tooling::ServiceProbe(ServiceCatalog::QuickBooksConnection, store, this))
{
    setWindowTitle(tr("QuickBooks Connection Diagnostics"));
    // What the desktop entry, the window list and a screen reader call it agree.
    setAccessibleName(tr("ledgerprobe \u2014 QuickBooks Connection Diagnostics"));

    connect(m_probe, &tooling::ServiceProbe::renewed, this, &QuickBooksWindow::handleTokenRefreshSuccess);
    connect(m_probe, &tooling::ServiceProbe::renewalFailed, this, &QuickBooksWindow::handleTokenRefreshFailed);
    connect(m_probe, &tooling::ServiceProbe::checkFinished, this, &QuickBooksWindow::handleCheckFinished);
    connect(m_probe, &tooling::ServiceProbe::cancelledCheckFinished, this,
            [this](const QString &clientName, const skills::CheckResult &result) {
                logMessage(tr("Cancelled connection test for %1 ended: %2 \u2014 %3")
                               .arg(clientName, skills::CheckResult::outcomeName(result.outcome),
                                    masked(clientName, result.message)));
            });
    connectSignIn();

    buildMenu();
    buildCentralWidget();
    m_connector = new AccountConnector(m_probe, m_store, m_log, this);
    connect(m_connector, &AccountConnector::statusChanged, this, &QuickBooksWindow::showStatus);
    m_recovery = new TokenRecovery(m_connector, m_log, this);
    connect(m_recovery, &TokenRecovery::statusChanged, this, &QuickBooksWindow::showStatus);
    openLogFile();

    // A chosen client that is removed gives way to the first one.
    connect(m_clientRows, &QAbstractItemModel::rowsAboutToBeRemoved, this,
            [this](const QModelIndex &, int first, int last) {
                const int current = m_clientList->currentIndex();
                m_choiceLeaving = m_choiceLeaving || (current >= first && current <= last);
            });
    // The source as well: the proxy reports a removal before its source has made it.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(m_clientRows, signal, this, &QuickBooksWindow::refreshClientList);
        connect(m_clientModel, signal, this, &QuickBooksWindow::refreshClientList);
    }

    m_wait = new tooling::WaitIndicator(this);
    connect(m_wait, &tooling::WaitIndicator::cancelled, this, &QuickBooksWindow::handleTestCancelled);
    statusBar()->addPermanentWidget(m_wait);
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));
    statusBar()->showMessage(tr("Ready"));
    refreshClientList();

    logMessage(tr("ledgerprobe started"));
    logMessage(tr("Broker URL: %1").arg(m_probe->brokerUrl()));
}

QuickBooksWindow::~QuickBooksWindow() = default;

void QuickBooksWindow::buildMenu()
{
    QMenu *fileMenu = menuBar()->addMenu(tr("&File"));
    QAction *connectAction = fileMenu->addAction(tr("&Connect New Account..."));
    connectAction->setObjectName(QStringLiteral("connectAction"));
    // The flow is made after the menu, with the log it writes to.
    connect(connectAction, &QAction::triggered, this, [this] { m_connector->connectNewAccount(); });
    m_cancelSignInAction = fileMenu->addAction(tr("C&ancel Sign-in"));
    m_cancelSignInAction->setObjectName(QStringLiteral("cancelSignInAction"));
    m_cancelSignInAction->setEnabled(false);
    connect(m_cancelSignInAction, &QAction::triggered, m_probe, &tooling::ServiceProbe::cancelSignIn);
    QAction *refreshAction = fileMenu->addAction(tr("&Refresh Access Token"));
    refreshAction->setObjectName(QStringLiteral("refreshAction"));
    connect(refreshAction, &QAction::triggered, this, &QuickBooksWindow::handleRefreshAccessToken);
    fileMenu->addAction(new tooling::ReloadAction(m_store, this));
    fileMenu->addSeparator();
    QAction *quitAction = fileMenu->addAction(tr("&Quit"));
    quitAction->setObjectName(QStringLiteral("quitAction"));
    quitAction->setShortcut(QKeySequence::Quit);
    connect(quitAction, &QAction::triggered, this, &QWidget::close);
}

void QuickBooksWindow::buildCentralWidget()
{
    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(new QLabel(tr("Select a QuickBooks client to test:"), central));
    m_clientFilter = new tooling::ClientFilter(central);
    layout->addWidget(m_clientFilter);
    // Only the clients holding a QuickBooks Online connection are listed.
    m_clientModel = new tooling::ClientListModel(m_store, this);
    m_clientModel->setRequiredService(ServiceCatalog::QuickBooksConnection);
    m_clientRows = new tooling::ClientSortFilterModel(m_clientModel, this);
    m_clientFilter->setModel(m_clientRows);
    m_clientList = new QComboBox(central);
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_clientList->setAccessibleName(tr("QuickBooks clients"));
    // Measuring thousands of names would be slow, and a long one must not
    // widen the window.
    m_clientList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_clientList->setMinimumContentsLength(24);
    m_clientList->setModel(m_clientRows);
    connect(m_clientFilter, &tooling::ClientFilter::leaveDownward, m_clientList, [this] { m_clientList->setFocus(); });
    layout->addWidget(m_clientList);
    auto *testButton = new QPushButton(tr("Test Connection"), central);
    testButton->setObjectName(QStringLiteral("testButton"));
    layout->addWidget(testButton);
    m_statusLabel = new QLabel(central);
    PlainTextBox::setLabelText(m_statusLabel, tr("Ready"));
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // No fixed accessible name: a label without one is read, and announced
    // as it changes, by its text; the role is said beside it.
    m_statusLabel->setAccessibleDescription(tr("Status"));
    // The empty state names files and a command to copy.
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_statusLabel);
    layout->addWidget(new QLabel(tr("Activity Log:"), central));
    auto *activityLog = new QTextEdit(central);
    activityLog->setObjectName(QStringLiteral("activityLog"));
    activityLog->setAccessibleName(tr("Activity log"));
    activityLog->setReadOnly(true);
    activityLog->setMinimumHeight(200);
    layout->addWidget(activityLog, 1);
    m_log = new ActivityLog(activityLog, m_store, this);
    setCentralWidget(central);

    connect(testButton, &QPushButton::clicked, this, &QuickBooksWindow::handleTestConnection);
    // Enter in the filter runs the window's main action on the client it left chosen.
    connect(m_clientFilter, &tooling::ClientFilter::activated, this, &QuickBooksWindow::handleTestConnection);
}

QString QuickBooksWindow::logFilePath() const
{
    return m_log->filePath();
}

void QuickBooksWindow::openLogFile()
{
    if (m_log->openFile())
        logMessage(tr("Log file: %1").arg(m_log->filePath()));
}

void QuickBooksWindow::connectSignIn()
{
    connect(m_probe, &tooling::ServiceProbe::signInStarted, this, [this] { m_cancelSignInAction->setEnabled(true); });
    // The outcome's own handler says how the sign-in ended, before any box.
    connect(m_probe, &tooling::ServiceProbe::signInEnded, this, [this] { m_cancelSignInAction->setEnabled(false); });
}

QString QuickBooksWindow::brokerUrl() const
{
    return m_probe->brokerUrl();
}

void QuickBooksWindow::setBrokerUrl(const QString &url)
{
    m_probe->setBrokerUrl(url);
}

void QuickBooksWindow::setRequestTimeout(int msec)
{
    m_probe->setRequestTimeout(msec);
    m_connector->setRequestTimeout(msec);
}

void QuickBooksWindow::setSignInPollInterval(int msec)
{
    m_probe->setSignInPollInterval(msec);
}

void QuickBooksWindow::logMessage(const QString &message)
{
    m_log->append(message);
}

void QuickBooksWindow::showStatus(const QString &text)
{
    // Label and status bar always say the same, and an outcome stays until
    // the next step replaces it.
    const QString shown = PlainTextBox::clipped(text);
    m_statusLabel->setText(shown);
    statusBar()->showMessage(shown);
}

QString QuickBooksWindow::masked(const QString &clientName, const QString &text) const
{
    return m_log->masked(clientName, text);
}

void QuickBooksWindow::logTestOutcome(const QString &clientName, skills::CheckResult::Outcome outcome,
                                      const QString &reason)
{
    const QString name = skills::CheckResult::outcomeName(outcome);
    const QString words =
        outcome == skills::CheckResult::Outcome::Temporary ? TokenRecovery::laterAdvice(reason) : reason;
    if (clientName.isEmpty())
        logMessage(tr("Connection test: %1 \u2014 %2").arg(name, masked(clientName, words)));
    else
        logMessage(tr("Connection test for %1: %2 \u2014 %3").arg(clientName, name, masked(clientName, words)));
}

void QuickBooksWindow::refreshClientList()
{
    // The list follows the store row by row; here only what depends on
    // whether it is empty: the entry shown in place of a client, and the hint.
    const bool none = m_clientModel->rowCount() == 0;
    m_clientList->setPlaceholderText(none ? noClientsEntry() : noMatchEntry());
    m_clientList->setEnabled(m_clientList->count() > 0);
    if ((m_choiceLeaving || m_clientList->currentIndex() < 0) && m_clientList->count() > 0)
        m_clientList->setCurrentIndex(0);
    m_choiceLeaving = false;
    // With nothing to test the window says how to get a client; the hint
    // gives way once there is one, but an outcome shown meanwhile stays.
    if (none) {
        // Whole, not clipped as outside text is: the commands in it must work
        // when copied.
        m_noClientsHint = noClientsHint(m_store);
        m_statusLabel->setText(m_noClientsHint);
        statusBar()->showMessage(m_noClientsHint);
    } else if (!m_noClientsHint.isEmpty() && m_statusLabel->text() == m_noClientsHint) {
        showStatus(tr("Ready"));
    }
}

bool QuickBooksWindow::chosenQuickBooksClient(QString *clientName, skills::ServiceCredential *credential,
                                              QString *reason)
{
    const QString client = m_clientList->currentText();
    if (client.isEmpty()) {
        const bool none = m_clientModel->rowCount() == 0;
        const bool hidden = !none && m_clientRows->rowCount() == 0;
        *reason = none ? noClientsHint(m_store) : hidden ? tr("No client matches the filter") : tr("No client chosen");
        // With clients stored, adding one is not what the operator needs.
        PlainTextBox::warning(
            this, tr("No Client Selected"),
            none         ? tr("Please add a QuickBooks account first using File \u2192 Connect New Account")
                : hidden ? tr("No client matches the filter \"%1\". Change or clear the filter to choose a client.")
                               .arg(PlainTextBox::clipped(m_clientFilter->text()))
                         : tr("Choose a client from the list first."));
        return false;
    }
    // The list holds names exactly as stored; of "Acme" and "acme" each entry
    // must mean its own client, which a lookup ignoring case would not give.
    const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(client);
    if (!profile) {
        *reason = tr("Client %1 is no longer available").arg(client);
        PlainTextBox::critical(this, tr("Client missing"),
                               tr("Client %1 is no longer available.").arg(PlainTextBox::clipped(client)));
        return false;
    }
    const auto stored = profile->services.constFind(ServiceCatalog::QuickBooksConnection);
    if (stored == profile->services.cend()) {
        *reason = tr("No QuickBooks credentials stored for %1").arg(client);
        PlainTextBox::warning(this, tr("Credentials missing"),
                              tr("No QuickBooks credentials stored for %1.").arg(PlainTextBox::clipped(client)));
        return false;
    }
    *clientName = client;
    *credential = stored.value();
    return true;
}

void QuickBooksWindow::handleTestConnection()
{
    QString client;
    skills::ServiceCredential credential;
    QString reason;
    if (!chosenQuickBooksClient(&client, &credential, &reason)) {
        logTestOutcome(QString(), skills::CheckResult::Outcome::NotChecked, reason);
        showStatus(reason);
        return;
    }

    m_lastTestedClient = client;
    showStatus(tr("Testing QuickBooks connection..."));

    // First the local check: without a token and a company there is nothing to ask with.
    QStringList missing;
    if (credential.accessToken.isEmpty())
        missing.append(tr("access token"));
    if (credential.realmId.isEmpty())
        missing.append(tr("realm ID"));
    if (!missing.isEmpty()) {
        const QString fields = missing.join(tr(" and "));
        // Label and status bar end on the outcome, never on "Testing...".
        const QString status = tr("Incomplete credentials: no %1").arg(fields);
        logTestOutcome(client, skills::CheckResult::Outcome::NotChecked, tr("no %1 is stored").arg(fields));
        showStatus(status);
        PlainTextBox::warning(this, tr("Incomplete Credentials"),
                              tr("QuickBooks credentials for %1 are incomplete: the %2 is missing.\n\n"
                                 "Connect the account again with File \u2192 Connect New Account.")
                                  .arg(PlainTextBox::clipped(client), fields));
        return;
    }

    m_renewalFailureShown = false;
    m_wait->start(tr("Testing the QuickBooks connection of %1").arg(client));
    m_probe->startCheck(client);
}

void QuickBooksWindow::handleTestCancelled()
{
    // Only the waiting stops: the check runs on in the background, so a
    // renewal it already sent still stores the tokens it brings.
    const QString client = m_lastTestedClient;
    if (!m_probe->isChecking()) {
        // A renewal asked for from the menu.
        m_renewalsLeft.insert(client);
        showStatus(tr("Stopped waiting for the renewal for %1; its answer is still stored when it comes").arg(client));
        return;
    }
    m_probe->cancelCheck();
    logMessage(tr("Connection test for %1 cancelled").arg(client));
    showStatus(tr("Connection test for %1 cancelled").arg(client));
}

void QuickBooksWindow::handleCheckFinished(const QString &clientName, const skills::CheckResult &result)
{
    if (m_probe->isClosing())
        return;
    m_wait->stop();
    logTestOutcome(clientName, result.outcome, result.message);
    const QString outcomeStatus =
        tr("QuickBooks connection test for %1: %2").arg(clientName, skills::CheckResult::outcomeName(result.outcome));

    switch (result.outcome) {
        case skills::CheckResult::Outcome::Ok: {
            showStatus(tr("QuickBooks connection for %1 verified").arg(clientName));
            // Read after the check: a renewal during it changed the expiry.
            const skills::ServiceCredential stored = m_probe->storedSet(clientName);
            if (!stored.realmId.isEmpty())
                m_connector->noteCompany(stored.realmId, result.answer);
            const QString text = tr("Successfully connected to QuickBooks!\n\n")
                + tr("Company: %1\n").arg(PlainTextBox::clipped(result.answer))
                + tr("Realm ID: %1\n").arg(PlainTextBox::clipped(stored.realmId))
                + tr("Token expires: %1\n").arg(PlainTextBox::clipped(ActivityLog::expiryText(stored.expiresAt)));
            PlainTextBox::information(this, tr("Connection Test Successful"), text);
            return;
        }
        case skills::CheckResult::Outcome::NeedsReconnect:
        case skills::CheckResult::Outcome::AppCredentialsRefused:
        case skills::CheckResult::Outcome::Temporary:
            // A failed renewal has already said what it means (and asked about
            // reconnecting when a sign-in helps), and the status says so; once
            // is enough.
            if (m_renewalFailureShown) {
                m_renewalFailureShown = false;
                return;
            }
            m_recovery->explain(clientName, result.outcome, result.message, outcomeStatus);
            return;
        case skills::CheckResult::Outcome::Failed:
            showStatus(outcomeStatus);
            PlainTextBox::warning(this, tr("Connection Test Failed"), PlainTextBox::clipped(result.message));
            return;
        case skills::CheckResult::Outcome::NotChecked:
            showStatus(tr("QuickBooks connection for %1 not checked").arg(clientName));
            PlainTextBox::warning(this, tr("Connection Not Checked"), PlainTextBox::clipped(result.message));
            return;
    }
}

bool QuickBooksWindow::checkIsRenewing(const QString &clientName) const
{
    return m_probe->isChecking() && clientName == m_lastTestedClient;
}

bool QuickBooksWindow::leftRenewalEnded(const QString &clientName)
{
    const bool left = m_renewalsLeft.remove(clientName);
    // A running check of the client waits for it.
    if (checkIsRenewing(clientName))
        return false;
    // Its outcome is logged already; a box, a status or a test started now
    // would answer a question the operator withdrew, and the indicator may
    // be waiting for something else by now.
    return left;
}

void QuickBooksWindow::closeEvent(QCloseEvent *event)
{
    if (m_probe->closeWhenRenewed(event, m_wait))
        QMainWindow::closeEvent(event);
}

void QuickBooksWindow::handleTokenRefreshSuccess(const QString &clientName)
{
    const QString expiresAt = m_probe->storedSet(clientName).expiresAt;
    logMessage(tr("Renewal for %1 succeeded: token expires %2").arg(clientName, ActivityLog::expiryText(expiresAt)));
    if (m_probe->isClosing() || leftRenewalEnded(clientName))
        return;
    if (!checkIsRenewing(clientName))
        m_wait->stop();
    // The operator stopped waiting for the test that asked for it: stored, logged, nothing more.
    if (m_probe->isFinishingCancelledCheck(clientName))
        return;
    // A renewal the running check asked for is followed by the check's own
    // single retry; a second test from here would ask QuickBooks twice.
    if (checkIsRenewing(clientName)) {
        showStatus(tr("Token for %1 renewed, asking QuickBooks again...").arg(clientName));
        return;
    }
    if (clientName != m_lastTestedClient) {
        showStatus(tr("Token for %1 renewed").arg(clientName));
        return;
    }
    showStatus(tr("Token for %1 renewed, testing the connection again...").arg(clientName));
    QTimer::singleShot(500, this, &QuickBooksWindow::handleTestConnection);
}

void QuickBooksWindow::handleTokenRefreshFailed(const QString &clientName, const QString &errorMessage,
                                                skills::RenewalCause cause)
{
    const QString words = masked(clientName, errorMessage);
    logMessage(tr("Renewal for %1 failed (%2) \u2014 %3")
                   .arg(clientName, skills::RenewalCauses::name(cause),
                        skills::CheckResult::fromRenewal(cause) == skills::CheckResult::Outcome::Temporary
                            ? TokenRecovery::laterAdvice(words)
                            : words));
    if (m_probe->isClosing())
        return; // the outcome is in the store's renewal record; the window goes
    if (leftRenewalEnded(clientName))
        return;
    if (!checkIsRenewing(clientName))
        m_wait->stop();
    if (m_probe->isFinishingCancelledCheck(clientName))
        return;
    if (checkIsRenewing(clientName))
        m_renewalFailureShown = true;
    m_recovery->explain(clientName, skills::CheckResult::fromRenewal(cause), errorMessage,
                        tr("Token renewal for %1 failed (%2)").arg(clientName, skills::RenewalCauses::name(cause)));
}

void QuickBooksWindow::handleRefreshAccessToken()
{
    QString client;
    skills::ServiceCredential credential;
    QString reason;
    if (!chosenQuickBooksClient(&client, &credential, &reason)) {
        logMessage(tr("Renewal not started \u2014 %1").arg(reason));
        showStatus(reason);
        return;
    }

    // The refresh reactions re-test this client once its new token is stored.
    m_lastTestedClient = client;
    // Waited for again: the answer is the operator's to see.
    m_renewalsLeft.remove(client);
    showStatus(tr("Renewing the access token for %1...").arg(client));
    // Cancel only stops the waiting: the renewal, once sent, stores its answer.
    m_wait->start(tr("Renewing the access token of %1").arg(client));
    m_probe->renew(client);
}
