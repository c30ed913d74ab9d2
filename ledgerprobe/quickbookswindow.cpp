#include "ledgerprobe/quickbookswindow.h"

#include "skills/checks/companylookup.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/services/emptystoreadvice.h"
#include "skills/common/expirytime.h"
#include "skills/net/secretmask.h"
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
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QInputDialog>
#include <QKeySequence>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QStatusBar>
#include <QTextCursor>
#include <QTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include <optional>

namespace {

using skills::ServiceCatalog;
using tooling::PlainTextBox;

// The log names clients and realms and holds the broker's answers: only its
// owner may read it, whatever the umask.
constexpr QFileDevice::Permissions kLogFolderPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kLogFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kAllModeBits =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner | QFileDevice::ReadGroup
    | QFileDevice::WriteGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
    | QFileDevice::ExeOther;

// Sets exactly \a wanted, leaving a path alone that already has it.
void restrictTo(const QString &path, QFileDevice::Permissions wanted)
{
    if ((QFile::permissions(path) & kAllModeBits) != wanted)
        QFile::setPermissions(path, wanted);
}

// The folder the log lives in, created owner-only (parents as mkpath makes
// them); an existing one is narrowed to its owner as well.
bool prepareLogFolder(const QString &folder)
{
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        QDir().mkdir(folder, kLogFolderPermissions);
        // Another program may have made it meanwhile; either way it must be there now.
        if (!QFileInfo(folder).isDir())
            return false;
    }
    restrictTo(folder, kLogFolderPermissions);
    return true;
}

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
    return skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::QuickBooksConnections,
                                          store->databasePath(), QStringLiteral("ledgerprobe"));
}

// What a temporary failure asks of the operator: nothing but patience.
QString laterAdvice(const QString &reason)
{
    QString text = reason.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return QuickBooksWindow::tr("%1. Try again later.").arg(text);
}

// A stored expiry in local time beside the text as stored, so the line can be
// checked against the database and is still right when read in another zone.
QString expiryText(const QString &stored)
{
    if (stored.isEmpty())
        return QuickBooksWindow::tr("not stored");
    const QDateTime when = skills::parseExpiry(stored);
    if (!when.isValid())
        return QuickBooksWindow::tr("unknown (stored: %1; could not be read as a time)").arg(stored);
    return QuickBooksWindow::tr("%1 (stored: %2)").arg(skills::localTimeText(when), stored);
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
    connect(connectAction, &QAction::triggered, this, &QuickBooksWindow::handleOAuthRequest);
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
    m_statusLabel->setAccessibleName(tr("Status"));
    // The empty state names files and a command to copy.
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_statusLabel);
    layout->addWidget(new QLabel(tr("Activity Log:"), central));
    m_activityLog = new QTextEdit(central);
    m_activityLog->setObjectName(QStringLiteral("activityLog"));
    m_activityLog->setAccessibleName(tr("Activity log"));
    m_activityLog->setReadOnly(true);
    m_activityLog->setMinimumHeight(200);
    layout->addWidget(m_activityLog, 1);
    setCentralWidget(central);

    connect(testButton, &QPushButton::clicked, this, &QuickBooksWindow::handleTestConnection);
    // Enter in the filter runs the window's main action on the client it left chosen.
    connect(m_clientFilter, &tooling::ClientFilter::activated, this, &QuickBooksWindow::handleTestConnection);
}

void QuickBooksWindow::openLogFile()
{
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dataLocation.isEmpty() || !prepareLogFolder(dataLocation))
        return;
    m_logFilePath = dataLocation + QStringLiteral("/quickbooks_oauth.log");
    // A log left by an earlier run may have been made readable to others.
    if (QFile::exists(m_logFilePath))
        restrictTo(m_logFilePath, kLogFilePermissions);
    logMessage(tr("Log file: %1").arg(m_logFilePath));
}

void QuickBooksWindow::connectSignIn()
{
    connect(m_probe, &tooling::ServiceProbe::signInStarted, this, [this] { m_cancelSignInAction->setEnabled(true); });
    // The outcome's own handler says how the sign-in ended, before any box.
    connect(m_probe, &tooling::ServiceProbe::signInEnded, this, [this] { m_cancelSignInAction->setEnabled(false); });
    connect(m_probe, &tooling::ServiceProbe::signInCancelled, this, [this](const QString &clientName) {
        logMessage(tr("Sign-in for %1 cancelled").arg(clientName));
        showStatus(tr("Sign-in for %1 cancelled").arg(clientName));
    });
    connect(m_probe, &tooling::ServiceProbe::signedIn, this, &QuickBooksWindow::handleOAuthSuccess);
    connect(m_probe, &tooling::ServiceProbe::signInFailed, this, &QuickBooksWindow::handleOAuthError);
    connect(m_probe, &tooling::ServiceProbe::signInStatus, this, &QuickBooksWindow::handleOAuthStatusUpdate);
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
    m_requestTimeoutMs = msec;
    m_probe->setRequestTimeout(msec);
}

void QuickBooksWindow::setSignInPollInterval(int msec)
{
    m_probe->setSignInPollInterval(msec);
}

void QuickBooksWindow::logMessage(const QString &message)
{
    // One entry is one line: a reason quoted from a service or a name from the
    // shared database may hold line breaks, which would otherwise pass for
    // entries of their own.
    static const QRegularExpression breaks(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}\\x{2028}\\x{2029}]+"));
    QString flat = message;
    flat.replace(breaks, QStringLiteral(" "));
    const QString stamp = skills::localTimeText(QDateTime::currentDateTime());
    const QString line = QStringLiteral("[%1] %2").arg(stamp, flat);

    // Inserted as plain text: broker and network messages must not be read as markup.
    QTextCursor cursor(m_activityLog->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_activityLog->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    m_activityLog->moveCursor(QTextCursor::End);
    m_activityLog->ensureCursorVisible();

    if (m_logFilePath.isEmpty())
        return;
    QFile file(m_logFilePath);
    // A new file is created owner-only; the umask can only narrow that, and
    // then the mode is set to exactly owner read and write.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, kLogFilePermissions))
        return;
    restrictTo(m_logFilePath, kLogFilePermissions);
    file.write((line + QLatin1Char('\n')).toUtf8());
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
    QStringList secrets{m_store->getAPIKey(nullptr)};
    if (!clientName.isEmpty()) {
        if (const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(clientName)) {
            for (const skills::ServiceCredential &set : profile->services)
                secrets << skills::CredentialFields::secretValues(set);
        }
    }
    return skills::maskSecrets(text, secrets);
}

void QuickBooksWindow::logTestOutcome(const QString &clientName, skills::CheckResult::Outcome outcome,
                                      const QString &reason)
{
    const QString name = skills::CheckResult::outcomeName(outcome);
    const QString words = outcome == skills::CheckResult::Outcome::Temporary ? laterAdvice(reason) : reason;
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
        *reason = m_clientModel->rowCount() == 0 ? noClientsHint(m_store)
                : m_clientRows->rowCount() == 0  ? tr("No client matches the filter")
                                                 : tr("No client chosen");
        PlainTextBox::warning(this, tr("No Client Selected"),
                             tr("Please add a QuickBooks account first using File \u2192 Connect New Account"));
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
        showStatus(tr("Stopped waiting for the renewal for %1; its answer is still stored when it comes")
                       .arg(client));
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
    const QString outcomeStatus = tr("QuickBooks connection test for %1: %2")
                                      .arg(clientName, skills::CheckResult::outcomeName(result.outcome));

    switch (result.outcome) {
    case skills::CheckResult::Outcome::Ok: {
        showStatus(tr("QuickBooks connection for %1 verified").arg(clientName));
        // Read after the check: a renewal during it changed the expiry.
        const skills::ServiceCredential stored = m_probe->storedSet(clientName);
        if (!stored.realmId.isEmpty())
            m_companyNames.insert(stored.realmId, result.answer);
        const QString text = tr("Successfully connected to QuickBooks!\n\n")
                           + tr("Company: %1\n").arg(PlainTextBox::clipped(result.answer))
                           + tr("Realm ID: %1\n").arg(PlainTextBox::clipped(stored.realmId))
                           + tr("Token expires: %1\n").arg(PlainTextBox::clipped(expiryText(stored.expiresAt)));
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
        if (result.outcome == skills::CheckResult::Outcome::NeedsReconnect) {
            showStatus(outcomeStatus);
            askReconnect(clientName, result.message);
        } else {
            showNoReconnect(clientName, result.outcome, result.message, outcomeStatus);
        }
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

void QuickBooksWindow::showNoReconnect(const QString &clientName, skills::CheckResult::Outcome outcome,
                                       const QString &reason, const QString &statusPrefix)
{
    const QString words = masked(clientName, reason);
    if (outcome == skills::CheckResult::Outcome::Temporary) {
        // Nothing is wrong with the connection as far as anyone knows: a
        // sign-in through a broker that cannot be reached would only fail too.
        const QString text = laterAdvice(words);
        showStatus(tr("%1 \u2014 %2").arg(statusPrefix, text));
        PlainTextBox::warning(this, tr("QuickBooks Online Unreachable"), PlainTextBox::clipped(text));
        return;
    }
    showStatus(statusPrefix);
    PlainTextBox::warning(this, tr("App Credentials Refused"),
                          tr("%1\n\nFix the broker's API key or account (or the app's client ID and secret); "
                             "signing in again will not help.")
                              .arg(PlainTextBox::clipped(words)));
}

bool QuickBooksWindow::checkIsRenewing(const QString &clientName) const
{
    return m_probe->isChecking() && clientName == m_lastTestedClient;
}

void QuickBooksWindow::handleOAuthRequest()
{
    bool accepted = false;
    QString name = QInputDialog::getText(this, tr("Connect New Account"),
                                               tr("Enter a name for this QuickBooks connection:"), QLineEdit::Normal,
                                               QString(), &accepted);
    if (!accepted || name.trimmed().isEmpty())
        return;
    const QString chosen = resolveCaseVariant(name);
    if (chosen.isEmpty())
        return;
    name = chosen;

    logMessage(tr("Sign-in for %1 started").arg(name));
    if (m_probe->startSignIn(name))
        showStatus(tr("Sign-in for %1 started...").arg(name));
}

QString QuickBooksWindow::resolveCaseVariant(const QString &typed)
{
    const QString name = typed.trimmed();
    // What the file holds now: another program may have added the client.
    m_store->checkForChanges();
    QString caseVariant;
    for (const skills::ClientProfile &client : m_store->clients()) {
        if (client.name == name)
            return typed;
        if (caseVariant.isEmpty() && client.name.compare(name, Qt::CaseInsensitive) == 0)
            caseVariant = client.name;
    }
    if (caseVariant.isEmpty())
        return typed;

    QMessageBox box(QMessageBox::Question, tr("Similar client stored"), QString(), QMessageBox::NoButton, this);
    PlainTextBox::setTexts(&box,
                           tr("A client named \"%1\" is stored. Did you mean that client?")
                               .arg(PlainTextBox::clipped(caseVariant)),
                           tr("A name that differs only in letter case is stored as a second client."));
    QPushButton *useStored =
        box.addButton(tr("Use \"%1\"").arg(PlainTextBox::clipped(caseVariant)), QMessageBox::AcceptRole);
    QPushButton *createNew =
        box.addButton(tr("Create \"%1\"").arg(PlainTextBox::clipped(name)), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(useStored);
    box.exec();
    if (box.clickedButton() == useStored)
        return caseVariant;
    if (box.clickedButton() == createNew)
        return typed;
    return QString();
}

void QuickBooksWindow::handleOAuthSuccess(const QString &clientName, const QString &accessToken,
                                          const QString &refreshToken, const QString &expiresAt,
                                          const QString &realmId, const QString &endpoint)
{
    Q_UNUSED(endpoint);
    logMessage(tr("Sign-in for %1 succeeded: realm ID %2, token expires %3")
                   .arg(clientName, realmId, expiryText(expiresAt)));
    showStatus(tr("Asking QuickBooks which company the sign-in for %1 is for...").arg(clientName));

    // The broker hands these tokens out once: they are kept here until saved.
    // QuickBooks is asked with them first, so nothing is said to work before
    // QuickBooks has answered, and the company can be named before a client
    // is moved to another one.
    const SignIn signIn{clientName, accessToken, refreshToken, expiresAt, realmId};
    auto *lookup = new skills::CompanyLookup(this);
    if (m_requestTimeoutMs > 0)
        lookup->setRequestTimeout(m_requestTimeoutMs);
    connect(lookup, &skills::CompanyLookup::finished, this,
            [this, lookup, signIn](const QString &, const skills::CheckResult &company) {
                lookup->deleteLater();
                finishSignIn(signIn, company);
            });
    lookup->start(realmId, accessToken, m_probe->storedSet(clientName.trimmed()).environment);
}

QString QuickBooksWindow::companyText(const QString &realmId, const QString &name) const
{
    const QString known = name.isEmpty() ? m_companyNames.value(realmId) : name;
    if (known.isEmpty())
        return tr("the company with realm ID %1").arg(realmId);
    return tr("\"%1\" (realm ID %2)").arg(known, realmId);
}

bool QuickBooksWindow::confirmCompany(const SignIn &signIn, const skills::CheckResult &company)
{
    const QString name = signIn.clientName.trimmed();
    // Read now: another program may have connected a client meanwhile.
    m_store->checkForChanges();
    QString storedRealm;
    QStringList holders;
    for (const skills::ClientProfile &client : m_store->clients()) {
        const auto set = client.services.constFind(ServiceCatalog::QuickBooksConnection);
        if (set == client.services.cend())
            continue;
        if (client.name == name)
            storedRealm = set->realmId;
        else if (!signIn.realmId.isEmpty() && set->realmId == signIn.realmId)
            holders.append(client.name);
    }
    const bool moves = !storedRealm.isEmpty() && storedRealm != signIn.realmId;
    if (!moves && holders.isEmpty())
        return true;

    const QString newCompany = PlainTextBox::clipped(
        companyText(signIn.realmId, company.outcome == skills::CheckResult::Outcome::Ok ? company.answer : QString()));
    QStringList details;
    if (moves) {
        details.append(tr("%1 is stored with %2; this sign-in is for %3.")
                           .arg(PlainTextBox::clipped(name), PlainTextBox::clipped(companyText(storedRealm)),
                                newCompany));
    }
    if (!holders.isEmpty()) {
        details.append(tr("%1 is already connected to %2.")
                           .arg(newCompany, PlainTextBox::clipped(holders.join(tr(", ")))));
    }
    logMessage(tr("Sign-in for %1 is for another company: %2").arg(signIn.clientName, details.join(QLatin1Char(' '))));

    QMessageBox box(this);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(tr("Different QuickBooks Company"));
    PlainTextBox::setTexts(&box, details.join(QLatin1Char('\n')),
                           tr("Save the sign-in for %1 anyway? Cancel keeps what is stored.")
                               .arg(PlainTextBox::clipped(name)));
    QPushButton *save = box.addButton(tr("Save for %1").arg(PlainTextBox::clipped(name)), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == save;
}

void QuickBooksWindow::finishSignIn(const SignIn &signIn, const skills::CheckResult &company)
{
    const QString &clientName = signIn.clientName;
    const bool verified = company.outcome == skills::CheckResult::Outcome::Ok;
    const QString outcome = skills::CheckResult::outcomeName(company.outcome);
    logMessage(tr("Company check for %1: %2 \u2014 %3").arg(clientName, outcome, masked(clientName, company.message)));
    if (verified)
        m_companyNames.insert(signIn.realmId, company.answer);

    if (!confirmCompany(signIn, company)) {
        logMessage(tr("Sign-in for %1 not saved: the stored company is kept").arg(clientName));
        showStatus(tr("Sign-in for %1 not saved").arg(clientName));
        return;
    }

    showStatus(tr("Saving the sign-in for %1...").arg(clientName));
    for (;;) {
        QString error;
        if (saveCredentials(clientName, signIn.accessToken, signIn.refreshToken, signIn.expiresAt, signIn.realmId,
                            &error))
            break;
        logMessage(tr("Saving the sign-in for %1 failed \u2014 %2").arg(clientName, masked(clientName, error)));
        showStatus(tr("Sign-in for %1 not saved").arg(clientName));
        QMessageBox retry(this);
        retry.setIcon(QMessageBox::Critical);
        retry.setWindowTitle(tr("Save Failed"));
        PlainTextBox::setTexts(&retry, tr("Failed to save credentials: %1").arg(PlainTextBox::clipped(error)),
                               tr("The sign-in for %1 is kept in this window only until it is saved. Save again?")
                                   .arg(PlainTextBox::clipped(clientName)));
        retry.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        retry.setDefaultButton(QMessageBox::Retry);
        if (retry.exec() != QMessageBox::Retry) {
            logMessage(tr("Sign-in for %1 discarded without saving").arg(clientName));
            return;
        }
        showStatus(tr("Saving the sign-in for %1 again...").arg(clientName));
    }

    logMessage(tr("Sign-in for %1 saved").arg(clientName));
    if (!verified) {
        // Stored, but nothing says it works: say what is stored and what failed.
        showStatus(tr("Sign-in for %1 saved; company check: %2").arg(clientName, outcome));
        PlainTextBox::warning(this, tr("Company Check Failed"),
                              tr("The sign-in for %1 is saved (realm ID %2), but asking QuickBooks for the company "
                                 "failed (%3): %4")
                                  .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(signIn.realmId),
                                       outcome, PlainTextBox::clipped(masked(clientName, company.message))));
        return;
    }
    showStatus(tr("Sign-in for %1 saved").arg(clientName));
    PlainTextBox::information(this, tr("Connection Successful"),
                              tr("Successfully connected %1 to QuickBooks.\nCompany: %2\nRealm ID: %3")
                                  .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(company.answer),
                                       PlainTextBox::clipped(signIn.realmId)));
}

void QuickBooksWindow::handleOAuthError(const QString &errorMessage)
{
    logMessage(tr("Sign-in failed \u2014 %1").arg(masked(QString(), errorMessage)));
    showStatus(tr("Sign-in failed"));
    PlainTextBox::critical(this, tr("OAuth Error"), PlainTextBox::clipped(errorMessage));
}

void QuickBooksWindow::handleOAuthStatusUpdate(const QString &message)
{
    logMessage(message);
    showStatus(message);
}

bool QuickBooksWindow::saveCredentials(const QString &clientName, const QString &accessToken,
                                       const QString &refreshToken, const QString &expiresAt, const QString &realmId,
                                       QString *error)
{
    skills::ServiceCredential credential;
    credential.refreshToken = refreshToken;
    credential.accessToken = accessToken;
    credential.expiresAt = expiresAt;
    credential.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    credential.tokenType = QStringLiteral("Bearer");
    credential.realmId = realmId;
    // A reconnect stays in the environment (sandbox or production) it was in.
    credential.environment = m_probe->storedSet(clientName.trimmed()).environment;

    // Merged into the client's rows as they are in the file now, so the sets
    // this window does not handle survive, including ones another program
    // stored since this store last loaded.
    return m_probe->saveSignIn(clientName.trimmed(), credential, error);
}

void QuickBooksWindow::closeEvent(QCloseEvent *event)
{
    if (m_probe->closeWhenRenewed(event, m_wait))
        QMainWindow::closeEvent(event);
}

void QuickBooksWindow::handleTokenRefreshSuccess(const QString &clientName)
{
    const QString expiresAt = m_probe->storedSet(clientName).expiresAt;
    logMessage(tr("Renewal for %1 succeeded: token expires %2").arg(clientName, expiryText(expiresAt)));
    if (m_probe->isClosing())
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
                            ? laterAdvice(words)
                            : words));
    if (m_probe->isClosing())
        return; // the outcome is in the store's renewal record; the window goes
    if (!checkIsRenewing(clientName))
        m_wait->stop();
    if (m_probe->isFinishingCancelledCheck(clientName))
        return;
    if (checkIsRenewing(clientName))
        m_renewalFailureShown = true;
    const skills::CheckResult::Outcome outcome = skills::CheckResult::fromRenewal(cause);
    const QString status =
        tr("Token renewal for %1 failed (%2)").arg(clientName, skills::RenewalCauses::name(cause));
    if (outcome != skills::CheckResult::Outcome::NeedsReconnect) {
        showNoReconnect(clientName, outcome, errorMessage, status);
        return;
    }
    showStatus(status);
    askReconnect(clientName, errorMessage);
}

void QuickBooksWindow::askReconnect(const QString &clientName, const QString &reason)
{
    QMessageBox question(this);
    question.setIcon(QMessageBox::Warning);
    question.setWindowTitle(tr("Token Refresh Failed"));
    PlainTextBox::setTexts(&question, tr("Unable to refresh your QuickBooks access token automatically."),
                           tr("Error: %1\n\nWould you like to reconnect %2 to QuickBooks?")
                               .arg(PlainTextBox::clipped(reason), PlainTextBox::clipped(clientName)));
    QPushButton *reconnect = question.addButton(tr("Reconnect"), QMessageBox::AcceptRole);
    question.addButton(QMessageBox::Cancel);
    question.exec();
    if (question.clickedButton() == reconnect)
        startReconnect(clientName);
}

void QuickBooksWindow::startReconnect(const QString &clientName)
{
    logMessage(tr("Sign-in for %1 started").arg(clientName));
    if (m_probe->startSignIn(clientName))
        showStatus(tr("Reconnecting %1 to QuickBooks...").arg(clientName));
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
    showStatus(tr("Renewing the access token for %1...").arg(client));
    // Cancel only stops the waiting: the renewal, once sent, stores its answer.
    m_wait->start(tr("Renewing the access token of %1").arg(client));
    m_probe->renew(client);
}
