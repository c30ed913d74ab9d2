#include "ledgerprobe/quickbookswindow.h"
#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/browserstub.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"
#include "tests/support/servicestandins.h"
#include "tests/support/testenvironment.h"
#include "tooling/brokeroauthmanager.h"
#include "tooling/plaintextbox.h"
#include "tooling/signinlinkdialog.h"

#include <QAccessible>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QStatusBar>
#include <QSignalBlocker>
#include <QTest>
#include <QTextEdit>
#include <QTimer>

#include <sys/stat.h>
#include <time.h>

#include <functional>
#include <memory>

// Registers the reply type with Qt's meta-type system. Without it, QTest::addColumn and QFETCH
// could not carry StandInServer::Reply values in the data-driven rows below.
Q_DECLARE_METATYPE(StandInServer::Reply)

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

namespace {

const QByteArray kStartPath = "/v1/broker/v1/auth/start";
const QByteArray kPollPath = "/v1/broker/v1/auth/poll/flow-1";
const QByteArray kRefreshPath = "/v1/broker/v1/token/refresh";

// What a hostile or broken service might send in place of an error text.
const QString kMarkup = QStringLiteral("<b style=\"color:red\">ACCOUNT SUSPENDED</b> "
                                       "<a href=\"https://x.test\">Pay now</a> <img src=\"/etc/hostname\">");

// All secrets are obviously fake.
ServiceCredential qboSet(const QString &tag, const QString &realm)
{
    // Example: tag "a" gives "a-fake-access" and "a-fake-refresh", which later tests add to the
    // accepted tokens or look for in the log. The expiry is a fixed winter UTC time. An empty
    // realm makes the set one the window reports as incomplete.
    ServiceCredential set;
    set.accessToken = tag + QStringLiteral("-fake-access");
    set.refreshToken = tag + QStringLiteral("-fake-refresh");
    set.expiresAt = QStringLiteral("2001-02-03T04:05:06Z");
    set.realmId = realm;
    return set;
}

// Has the shape of app credentials rather than a sign-in: client ID, secret and region, with no
// tokens. Tests file it under keys other than "qbo", including "quickbooks", to show that such
// sets do not make a client appear in the QuickBooks list.
ServiceCredential otherSet(const QString &tag)
{
    ServiceCredential set;
    set.clientId = tag + QStringLiteral("-id");
    set.clientSecret = tag + QStringLiteral("-fake-secret");
    set.region = QStringLiteral("AU");
    return set;
}

QJsonObject signInTokens()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("complete")},
                       {QStringLiteral("access_token"), QStringLiteral("fake-access-777")},
                       {QStringLiteral("refresh_token"), QStringLiteral("fake-refresh-888")},
                       {QStringLiteral("expires_at"), QStringLiteral("2031-01-02T03:04:05Z")},
                       {QStringLiteral("realmId"), QStringLiteral("realm-42")},
                       {QStringLiteral("endpoint"), QStringLiteral("https://api.example/v3")}};
}

// "<database>" stands for the file the window has open.
const QString kNoClientsHint = QStringLiteral("No QuickBooks clients in <database>. A QuickBooks client appears here "
                                              "after File \u2192 Connect New Account, not after a setup: setupwizard "
                                              "and setupconsole store only the app's credentials.");

// Words that claim a check succeeded; none may appear where it did not.
const QRegularExpression kSuccessWords(QStringLiteral("verified|success|look good|passed"),
                                       QRegularExpression::CaseInsensitiveOption);

// The tests run in Central European time (see initTestCase): a stamp must name
// the offset and the zone that local time had when the line was written.
const QRegularExpression
    kStampedLine(QStringLiteral("^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d (\\+01:00 CET|\\+02:00 CEST)\\] (.*)$"),
                 QRegularExpression::DotMatchesEverythingOption);

// The messages of stamped lines; a line without the stamp comes back marked.
QStringList messagesOf(const QStringList &lines)
{
    QStringList messages;
    for (const QString &line : lines) {
        // Example: "[2031-01-02 04:04:05 +01:00 CET] Ready" matches, and capture 2 gives "Ready".
        // A line stamped in UTC, or with no stamp at all, becomes "UNSTAMPED: …", so any list
        // comparison fails and shows the raw line.
        const QRegularExpressionMatch match = kStampedLine.match(line);
        messages.append(match.hasMatch() ? match.captured(2) : QStringLiteral("UNSTAMPED: ") + line);
    }
    return messages;
}

QStringList logFileLines(const QString &path)
{
    QFile file(path);
    // A log that cannot be opened reads as an empty list, so callers that compare counts or
    // contents fail cleanly instead of reading garbage.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return {};
    QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // A file that ends in a newline splits into one empty trailing piece: "a\nb\n" gives "a", "b",
    // "". Only that last empty piece is dropped, so blank lines in the middle are kept.
    if (!lines.isEmpty() && lines.last().isEmpty())
        lines.removeLast();
    return lines;
}

} // namespace

// The test object run by QTEST_MAIN. Each private slot is a test function and each _data slot
// supplies the rows of the function with the same name. init and cleanup wrap every row. The
// private members are the per-row fixtures that the helpers and tests share.
class tst_QuickBooksWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void startUpShowsLayoutListAndLog();
    void emptyStateNamesTheOtherDefaultDatabase();
    void programOptions();
    void logFileIsAppendedAcrossWindows();
    void connectNewAccount_data();
    void connectNewAccount();
    void blankOrCancelledNameDoesNothing_data();
    void blankOrCancelledNameDoesNothing();
    void signInFailureIsLoggedAndShown();
    void waitingSignInShowsLinkOrCancels_data();
    void waitingSignInShowsLinkOrCancels();
    void failedSaveKeepsSignInForRetry_data();
    void failedSaveKeepsSignInForRetry();
    void outsideTextIsShownPlain_data();
    void outsideTextIsShownPlain();
    void logIsOwnerOnly_data();
    void logIsOwnerOnly();
    void connectionTest_data();
    void connectionTest();
    void liveConnectionTest_data();
    void liveConnectionTest();
    void expiryIsShownInLocalTime_data();
    void expiryIsShownInLocalTime();
    void refreshSuccessRetestsLastTestedClientOnly();
    void refreshFailureOffersReconnect_data();
    void refreshFailureOffersReconnect();
    void listFollowsTheStoreAndKeepsTheChoice();
    void enterTestsTheClientShown_data();
    void enterTestsTheClientShown();
    void signInIsCheckedWithQuickBooks_data();
    void signInIsCheckedWithQuickBooks();
    void cancelStopsWaitingButKeepsTheRenewal_data();
    void cancelStopsWaitingButKeepsTheRenewal();
    void renewalLeftEndsInTheLogOnly_data();
    void renewalLeftEndsInTheLogOnly();
    void statusIsReadByItsWords();
    void closingWaitsForARenewalsAnswer();

private:
    std::unique_ptr<QuickBooksWindow> makeWindow();
    QStringList activity(QuickBooksWindow *window) const;
    void select(QuickBooksWindow *window, const QString &client);
    // Lets the event loop run until a timer started now after \a msec has fired.

    std::unique_ptr<TemporaryStore> m_temp;
    QString brokerUrl() const { return m_server->baseUrl() + QStringLiteral("/v1/broker"); }

    std::unique_ptr<ServiceStandIns> m_services;
    // Points into m_services. cleanup clears it before m_services is reset, so the pointer never
    // outlives the server it refers to.
    StandInServer *m_server = nullptr; // the stand-ins' server, for scripted broker replies
    std::unique_ptr<BrowserStub> m_browser;
    // Answers the window's modal boxes in the order answers were queued, and records every box it
    // saw with its kind, title, texts, formats and buttons. Tests queue answers before they
    // trigger the action that opens the boxes.
    std::unique_ptr<ModalAnswerer> m_answerer;
};

void tst_QuickBooksWindow::initTestCase()
{
    // A zone away from UTC, with summer time, so local times differ from what is stored.
    qputenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3");
    ::tzset();
    // These two names decide QStandardPaths::AppDataLocation. The log tests rebuild the log path
    // from that location and compare it with what the window reports.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
}

void tst_QuickBooksWindow::init()
{
    // A fresh temporary store for every row. If it cannot be opened, QVERIFY2 ends the row with
    // the store's error before any other fixture is started.
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_services = std::make_unique<ServiceStandIns>();
    QVERIFY(m_services->start());
    // The server reference stays valid only while m_services lives. Tests use it to queue one-off
    // replies, set standing replies per path and read the requests received.
    m_server = &m_services->server();
    // The window's built-in endpoints are never used: everything goes to the stand-ins.
    qputenv("TALLYFORGE_ENDPOINTS", m_services->endpoints().toUtf8());
    // QuickBooks takes the token the scripted sign-ins bring.
    m_services->acceptedTokens.insert(QStringLiteral("fake-access-777"));
    // The browser stub and answerer are rebuilt for every row, so an onOpen hook or an unused
    // queued answer from one row never acts in the next.
    m_browser = std::make_unique<BrowserStub>();
    m_answerer = std::make_unique<ModalAnswerer>();
}

void tst_QuickBooksWindow::cleanup()
{
    // Teardown runs roughly in reverse of init. The answerer and browser go first. The server
    // pointer is cleared before the services that own it are destroyed. The endpoints variable is
    // unset so nothing later inherits an address whose server is gone. The store is removed last.
    m_answerer.reset();
    m_browser.reset();
    m_server = nullptr;
    m_services.reset();
    qunsetenv("TALLYFORGE_ENDPOINTS");
    m_temp.reset();
}

std::unique_ptr<QuickBooksWindow> tst_QuickBooksWindow::makeWindow()
{
    // Every window made here works on the fixture store, so anything a test seeds, clears or
    // writes from a second store instance is what the window lists.
    auto window = std::make_unique<QuickBooksWindow>(m_temp->store());
    // A short sign-in poll interval. The sign-in tests poll until a scripted reply turns
    // "complete", and this keeps them well inside their 10-second waits.
    window->setSignInPollInterval(10);
    // The window is shown so that visibility checks, close(), the non-modal link dialog and the
    // keyboard checks that need an active window have a real top-level window to act on.
    window->show();
    return window;
}

QStringList tst_QuickBooksWindow::activity(QuickBooksWindow *window) const
{
    // Reads the activity pane one text line per entry and strips the stamps through messagesOf. A
    // message that spans several lines would become several entries.
    return messagesOf(
        window->findChild<QTextEdit *>(QStringLiteral("activityLog"))->toPlainText().split(QLatin1Char('\n')));
}

void tst_QuickBooksWindow::select(QuickBooksWindow *window, const QString &client)
{
    auto *list = window->findChild<QComboBox *>(QStringLiteral("clientList"));
    // The usual case: the client is already listed, so it only becomes the current entry.
    if (list->findText(client) >= 0) {
        list->setCurrentIndex(list->findText(client));
        return;
    }
    // A list gone stale: the client is listed with a QuickBooks set, then the
    // store loses that set without a word, as between a change and its signal.
    CredentialStore *store = m_temp->store();
    // Records how the client is stored now, or that it is not stored at all, so the store can be
    // put back exactly after the list has been made stale.
    const std::optional<ClientProfile> before = store->clientForListedName(client);
    ClientProfile listed = before.value_or(ClientProfile{client, {}});
    // Adding a "qbo" set under this name is what makes the window list the client, so it can be
    // chosen below.
    listed.services.insert(QStringLiteral("qbo"), qboSet(QStringLiteral("stale"), QString()));
    m_temp->seed(listed);
    list->setCurrentIndex(list->findText(client));
    // While the store's signals are blocked, the restore or removal below happens without the
    // window hearing of it. The list keeps showing the client, but the store no longer holds that
    // set. Example: "Ghost" was never stored, so it is added, chosen, then removed. "Xavier" holds
    // only another service, so it goes back to that set alone.
    const QSignalBlocker quiet(store);
    QString error;
    if (before)
        QVERIFY2(store->addOrUpdateClient(*before, &error), qPrintable(error));
    else
        QVERIFY2(store->removeClient(client, &error), qPrintable(error));
}

void tst_QuickBooksWindow::startUpShowsLayoutListAndLog()
{
    // Five clients cover what makes a QuickBooks client. Acme and Bravo hold a "qbo" set. Xavier
    // holds only another service. Gamma's key is "QBO" in capitals and Delta's key is
    // "quickbooks". The list below must show only Acme and Bravo, in sorted order, although Bravo
    // was seeded first.
    m_temp->seed(QStringLiteral("Bravo"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("b"), QStringLiteral("rb"))}});
    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("ra"))},
                  {QStringLiteral("xero"), otherSet(QStringLiteral("x"))}});
    m_temp->seed(QStringLiteral("Xavier"), {{QStringLiteral("xero"), otherSet(QStringLiteral("x"))}});
    m_temp->seed(QStringLiteral("Gamma"), {{QStringLiteral("QBO"), qboSet(QStringLiteral("g"), QStringLiteral("rg"))}});
    m_temp->seed(QStringLiteral("Delta"), {{QStringLiteral("quickbooks"), otherSet(QStringLiteral("d"))}});

    // Built on the stack and never shown. None of the checks in this test depends on visibility.
    QuickBooksWindow window(m_temp->store());
    QCOMPARE(window.windowTitle(), QStringLiteral("QuickBooks Connection Diagnostics"));
    // The accessible name puts the program name and an em dash in front of the window title.
    QCOMPARE(window.accessibleName(), QStringLiteral("ledgerprobe \u2014 QuickBooks Connection Diagnostics"));

    const QList<QAction *> menus = window.menuBar()->actions();
    QCOMPARE(menus.size(), 1);
    QCOMPARE(menus.first()->text(), QStringLiteral("&File"));
    QStringList items;
    // Separators are recorded as "--", so the comparison fixes both the order of the File menu
    // entries and where the divider falls.
    for (QAction *action : menus.first()->menu()->actions())
        items.append(action->isSeparator() ? QStringLiteral("--") : action->text());
    QCOMPARE(items,
             (QStringList{QStringLiteral("&Connect New Account..."), QStringLiteral("C&ancel Sign-in"),
                          QStringLiteral("&Refresh Access Token"), QStringLiteral("Re&load Clients"),
                          QStringLiteral("--"), QStringLiteral("&Quit")}));
    // Cancel Sign-in starts disabled. The waiting test expects it enabled only while a sign-in is
    // polling.
    QVERIFY(!window.findChild<QAction *>(QStringLiteral("cancelSignInAction"))->isEnabled());
    // The Quit shortcut is compared with the platform's first Quit binding rather than a fixed
    // key, so the check holds on any desktop.
    QCOMPARE(window.findChild<QAction *>(QStringLiteral("quitAction"))->shortcut(),
             QKeySequence::keyBindings(QKeySequence::Quit).value(0));

    auto *list = window.findChild<QComboBox *>(QStringLiteral("clientList"));
    QStringList listed;
    for (int i = 0; i < list->count(); ++i)
        listed.append(list->itemText(i));
    QCOMPARE(listed, (QStringList{QStringLiteral("Acme"), QStringLiteral("Bravo")}));
    QVERIFY(list->isEnabled());
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Ready"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
    QCOMPARE(window.findChild<QTextEdit *>(QStringLiteral("activityLog"))->minimumHeight(), 200);
    QVERIFY(window.findChild<QTextEdit *>(QStringLiteral("activityLog"))->isReadOnly());

    // The path is rebuilt from AppDataLocation, which the names set in initTestCase decide. It is
    // then checked against both the window's getter and the first log line.
    const QString logPath =
        QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/quickbooks_oauth.log");
    QCOMPARE(window.logFilePath(), logPath);
    // Exactly three start-up lines, in this order. Many tests skip them with mid(3) to look only
    // at what an action added.
    QCOMPARE(activity(&window),
             (QStringList{QStringLiteral("Log file: ") + logPath, QStringLiteral("ledgerprobe started"),
                          QStringLiteral("Broker URL: ") + brokerUrl()}));

    // Without any client holding a "qbo" set, the list shows the placeholder and
    // is disabled, and the window says how to get a client.
    m_temp->store()->clear();
    // No QTRY wait is used here, so clearing the store has to empty and disable the list
    // synchronously, through the store's change signal.
    QCOMPARE(list->count(), 0);
    QCOMPARE(list->currentText(), QString());
    QCOMPARE(list->placeholderText(), QStringLiteral("(No QuickBooks clients configured)"));
    QVERIFY(!list->isEnabled());
    auto *label = window.findChild<QLabel *>(QStringLiteral("statusLabel"));
    // The expected hint puts the fixture's real database path in place of "<database>".
    const QString hint = QString(kNoClientsHint).replace(QStringLiteral("<database>"), m_temp->store()->databasePath());
    QCOMPARE(label->text(), hint);
    QCOMPARE(window.statusBar()->currentMessage(), hint);
    // The hint gives way once a client is there.
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("ra"))}});
    // Seeding a single qualifying client is enough to re-enable the list and bring both the label
    // and the status bar back to "Ready".
    QVERIFY(list->isEnabled());
    QCOMPARE(label->text(), QStringLiteral("Ready"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));

    // A window opened on an empty store starts with the hint.
    m_temp->store()->clear();
    // A second window opened on the already-empty store must show the hint from construction, not
    // only after a change signal.
    QuickBooksWindow empty(m_temp->store());
    QCOMPARE(empty.findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), hint);
}

// Connected in the per-user default, opened on another file: the window says
// where the QuickBooks clients are, whole however long the paths.
void tst_QuickBooksWindow::emptyStateNamesTheOtherDefaultDatabase()
{
    // This test writes into the per-user credentials location. It runs only when the configuration
    // home is a throw-away directory whose name carries the test marker, and otherwise skips so it
    // never writes a real user's file.
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !configHome.contains(QLatin1String("tallyforge-test.")))
        QSKIP("needs a configuration directory of its own (run it through ctest)");
    const QString perUser = skills::perUserCredentialPath();
    // Checks that the per-user path really resolved under that throw-away home before anything is
    // written there.
    QVERIFY2(perUser.startsWith(configHome + QLatin1Char('/')), qPrintable(perUser));
    // Removes the per-user folder when the test ends, whether it passes or fails, so later tests
    // see no other default database.
    const auto removeIt = qScopeGuard([&] { QDir(QFileInfo(perUser).path()).removeRecursively(); });
    // Only a sign-in's set makes a QuickBooks client; a setup's app credentials do not.
    TemporaryStore::seedFile(
        perUser,
        {{QStringLiteral("Acme"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("r"))}}},
         {QStringLiteral("Bravo"), {{QStringLiteral("quickbooks"), otherSet(QStringLiteral("b"))}}}});

    // The window's own store is empty, so it shows the empty-state hint. The per-user file holds
    // Acme with a "qbo" set and Bravo with only a "quickbooks" set, which is why the expected text
    // says it "holds 1 QuickBooks client".
    QuickBooksWindow window(m_temp->store());
    const QString hint = QString(kNoClientsHint).replace(QStringLiteral("<database>"), m_temp->store()->databasePath())
        + QStringLiteral(" The other default database, %1, holds 1 QuickBooks client; open it with: ledgerprobe -c %1.")
              .arg(perUser);
    // Confirms the expected hint is longer than the length at which outside text is cut. The
    // equality checks below therefore prove the window shows this hint whole.
    QVERIFY(hint.size() > tooling::PlainTextBox::MaxOutsideLength);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), hint);
    QCOMPARE(window.statusBar()->currentMessage(), hint);
}

void tst_QuickBooksWindow::programOptions()
{
    // Runs the built program as a separate process, first with --version and then with --help.
    // Both must exit with 0 and print the expected lines.
    const testenv::RunResult version =
        testenv::run(testenv::program(QStringLiteral("ledgerprobe")), {QStringLiteral("--version")});
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QVERIFY2(version.out.contains("ledgerprobe 1.0.0"), version.out.constData());

    const testenv::RunResult help =
        testenv::run(testenv::program(QStringLiteral("ledgerprobe")), {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY(help.out.contains("QuickBooks connection diagnostic tool"));
    QVERIFY(help.out.contains("--credentials <file>"));
    QVERIFY(help.out.contains("Path to the shared credentials database file."));
}

void tst_QuickBooksWindow::logFileIsAppendedAcrossWindows()
{
    // The first window writes at least its three start-up lines. It is destroyed before the second
    // window opens, so the second one must reopen the same file.
    auto first = makeWindow();
    const QString path = first->logFilePath();
    const QStringList afterFirst = logFileLines(path);
    QVERIFY(afterFirst.size() >= 3);
    first.reset();

    auto second = makeWindow();
    const QStringList afterSecond = logFileLines(path);
    // The second window leaves the earlier lines untouched at the start of the file. Every line
    // after them is its own and matches its pane once the stamps are removed.
    QCOMPARE(afterSecond.mid(0, afterFirst.size()), afterFirst);
    QCOMPARE(messagesOf(afterSecond.mid(afterFirst.size())), activity(second.get()));
    // The last six file lines are two start-up triples, the first window's and then the second's,
    // which shows both the order of appending and the stamp on every line.
    QCOMPARE(messagesOf(afterSecond.mid(afterSecond.size() - 6)),
             (QStringList{QStringLiteral("Log file: ") + path, QStringLiteral("ledgerprobe started"),
                          QStringLiteral("Broker URL: ") + brokerUrl(), QStringLiteral("Log file: ") + path,
                          QStringLiteral("ledgerprobe started"), QStringLiteral("Broker URL: ") + brokerUrl()}));
}

void tst_QuickBooksWindow::connectNewAccount_data()
{
    QTest::addColumn<QString>("entered");
    QTest::addColumn<QString>("caseAnswer"); // the button for "Similar client stored"; empty: not asked
    QTest::addColumn<QString>("storedAs");

    // In the first row the padded text names the stored client exactly, so no question is asked
    // and the sign-in joins Acme Ltd's existing sets. The other two rows differ from the stored
    // name only in letter case and answer the "Similar client stored" question each way.
    QTest::addRow("existing client keeps its other sets")
        << QStringLiteral("  Acme Ltd  ") << QString() << QStringLiteral("Acme Ltd");
    QTest::addRow("case variant: a new client when asked for")
        << QStringLiteral("acme ltd") << QStringLiteral("Create \"acme ltd\"") << QStringLiteral("acme ltd");
    QTest::addRow("case variant: the stored client meant")
        << QStringLiteral("acme ltd") << QStringLiteral("Use \"Acme Ltd\"") << QStringLiteral("Acme Ltd");
}

void tst_QuickBooksWindow::connectNewAccount()
{
    QFETCH(QString, entered);
    QFETCH(QString, caseAnswer);
    QFETCH(QString, storedAs);

    // Acme Ltd starts with two sets for other services. The sign-in must leave both as they are.
    m_temp->seed(QStringLiteral("Acme Ltd"),
                 {{QStringLiteral("xero"), otherSet(QStringLiteral("x"))},
                  {QStringLiteral("deputy"), otherSet(QStringLiteral("d"))}});
    auto window = makeWindow();

    // Another program files a set for the client after this window's store loaded.
    {
        // A second store instance on the same file adds a "quickbooks" set after the window has
        // loaded. The file check at the end expects that set to survive the window's save, so the
        // save has to merge with the file on disk rather than write back the window's older copy.
        CredentialStore other;
        QString error;
        QVERIFY(other.loadFromFile(m_temp->store()->databasePath(), &error));
        QVERIFY(other.mergeServices(QStringLiteral("Acme Ltd"),
                                    {{QStringLiteral("quickbooks"), otherSet(QStringLiteral("q"))}}, &error));
    }

    // A single start reply: an http consent URL the browser stub can open, and a poll URL for
    // flow-1.
    m_server->enqueue(
        kStartPath,
        StandInServer::Reply::json(
            200,
            QJsonObject{
                {QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc")},
                {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    // The tokens are ready only once the operator has been sent to the browser.
    m_browser->onOpen = [this] { m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens())); };

    // Answers are queued before the action: the name for the input box, then the case-question
    // button, which only the case-variant rows set.
    m_answerer->enterText(entered);
    if (!caseAnswer.isEmpty())
        m_answerer->clickButton(caseAnswer);
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // The flow runs under the name the operator settled on.
    const QString flowName = caseAnswer.startsWith(QLatin1String("Use")) ? storedAs : entered;
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for %1 started...").arg(flowName));
    // Expected boxes: the name input and the success box, plus the case question in the
    // case-variant rows, so 2 or 3. The 10-second wait covers polling and the company check.
    const int boxes = caseAnswer.isEmpty() ? 2 : 3;
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), boxes, 10000);
    if (!caseAnswer.isEmpty()) {
        // The case question is the second box seen, between the name input and the success box.
        const ModalAnswerer::Seen asked = m_answerer->seen().at(1);
        QCOMPARE(asked.title, QStringLiteral("Similar client stored"));
        QCOMPARE(asked.text, QStringLiteral("A client named \"Acme Ltd\" is stored. Did you mean that client?"));
    }
    // From here on, entered holds the name the flow actually used. Example: "acme ltd" answered
    // with Use "Acme Ltd" becomes "Acme Ltd", and every expected text below is built from it.
    entered = flowName;

    const ModalAnswerer::Seen input = m_answerer->seen().at(0);
    QCOMPARE(input.kind, QStringLiteral("input"));
    QCOMPARE(input.title, QStringLiteral("Connect New Account"));
    QCOMPARE(input.text, QStringLiteral("Enter a name for this QuickBooks connection:"));
    const ModalAnswerer::Seen done = m_answerer->last();
    QCOMPARE(done.kind, QStringLiteral("information"));
    QCOMPARE(done.title, QStringLiteral("Connection Successful"));
    QCOMPARE(done.text,
             QStringLiteral("Successfully connected %1 to QuickBooks.\nCompany: Stand-in Bakery Ltd\n"
                            "Realm ID: realm-42")
                 .arg(entered));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for %1 saved").arg(entered));
    // The label and the status bar must agree on the final outcome.
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), window->statusBar()->currentMessage());
    QCOMPARE(m_browser->opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9/consent?state=abc"))});
    // The broker's start request carries the settled name as its profile.
    QCOMPARE(m_server->requests(kStartPath).value(0).json().value(QStringLiteral("profile")).toString(), entered);

    // mid(3) drops the start-up lines. Nine lines follow: four progress lines, the broker response
    // line, then four outcome lines.
    const QStringList log = activity(window.get()).mid(3);
    QCOMPARE(log.size(), 9);
    QCOMPARE(log.mid(0, 4),
             (QStringList{QStringLiteral("Sign-in for %1 started").arg(entered),
                          QStringLiteral("Contacting OAuth broker..."),
                          QStringLiteral("Opening browser for authorization..."),
                          QStringLiteral("Waiting for authorization (check your browser)...")}));
    // Only the prefix of the broker response line is fixed. The secret checks below still cover
    // the whole line.
    QVERIFY(log.at(4).startsWith(QStringLiteral("Broker response: {")));
    // The expiry in local time (winter: UTC+1) beside the text the broker sent and the store keeps.
    QCOMPARE(log.mid(5),
             (QStringList{QStringLiteral("Authorization successful!"),
                          QStringLiteral("Sign-in for %1 succeeded: realm ID realm-42, token expires "
                                         "2031-01-02 04:04:05 +01:00 CET (stored: 2031-01-02T03:04:05Z)")
                              .arg(entered),
                          QStringLiteral("Company check for %1: ok \u2014 QuickBooks Online answered for "
                                         "the company Stand-in Bakery Ltd")
                              .arg(entered),
                          QStringLiteral("Sign-in for %1 saved").arg(entered)}));
    const QString fileText = logFileLines(window->logFilePath()).join(QLatin1Char('\n'));
    // Neither the pane nor the file may contain either token from the sign-in reply, even though
    // the broker's response is logged.
    for (const QString &text : {activity(window.get()).join(QLatin1Char('\n')), fileText}) {
        QVERIFY(!text.contains(QLatin1String("fake-access-777")));
        QVERIFY(!text.contains(QLatin1String("fake-refresh-888")));
    }
    QVERIFY(fileText.contains(QStringLiteral("Sign-in for %1 started").arg(entered)));

    auto *list = window->findChild<QComboBox *>(QStringLiteral("clientList"));
    QVERIFY(list->findText(storedAs) >= 0);

    // What the file holds now, read afresh.
    const QList<ClientProfile> clients = m_temp->fileContent();
    ServiceCredential expected;
    expected.accessToken = QStringLiteral("fake-access-777");
    expected.refreshToken = QStringLiteral("fake-refresh-888");
    expected.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    expected.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    expected.tokenType = QStringLiteral("Bearer");
    expected.realmId = QStringLiteral("realm-42");
    // Gives an empty ClientProfile when no client has the name, so the comparisons below fail on
    // empty sets instead of reading past the list.
    const auto find = [&clients](const QString &name) {
        for (const ClientProfile &client : clients) {
            if (client.name == name)
                return client;
        }
        return ClientProfile();
    };
    // Whatever the row, Acme Ltd keeps its xero and deputy sets and the quickbooks set the other
    // store instance added.
    const ClientProfile acme = find(QStringLiteral("Acme Ltd"));
    QCOMPARE(acme.services.value(QStringLiteral("xero")), otherSet(QStringLiteral("x")));
    QCOMPARE(acme.services.value(QStringLiteral("deputy")), otherSet(QStringLiteral("d")));
    QCOMPARE(acme.services.value(QStringLiteral("quickbooks")), otherSet(QStringLiteral("q")));
    const ClientProfile stored = find(storedAs);
    QCOMPARE(stored.services.value(QStringLiteral("qbo")), expected);
    // When the sign-in is saved into Acme Ltd, all four keys appear in sorted key order. When it
    // is saved as a new client "acme ltd", that client holds only "qbo" and Acme Ltd gains no
    // "qbo" set.
    if (storedAs == QLatin1String("Acme Ltd")) {
        QCOMPARE(stored.services.keys(),
                 (QStringList{QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("quickbooks"),
                              QStringLiteral("xero")}));
    } else {
        QCOMPARE(stored.services.keys(), QStringList{QStringLiteral("qbo")});
        QVERIFY(!acme.services.contains(QStringLiteral("qbo")));
    }
}

void tst_QuickBooksWindow::blankOrCancelledNameDoesNothing_data()
{
    QTest::addColumn<bool>("cancel");
    QTest::addRow("cancelled") << true;
    QTest::addRow("only spaces") << false;
}

void tst_QuickBooksWindow::blankOrCancelledNameDoesNothing()
{
    QFETCH(bool, cancel);
    auto window = makeWindow();
    const QStringList before = activity(window.get());
    const QString statusBefore = window->statusBar()->currentMessage();
    // Either the name box is rejected or only spaces are entered. Both must count as no name at
    // all.
    if (cancel)
        m_answerer->reject();
    else
        m_answerer->enterText(QStringLiteral("   "));
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();

    QCOMPARE(m_answerer->count(), 1);
    QCOMPARE(activity(window.get()), before);
    QCOMPARE(window->statusBar()->currentMessage(), statusBefore);
    QVERIFY(!window->findChild<tooling::BrokerOAuthManager *>());
    QCOMPARE(m_server->requestCount(), 0);
}

void tst_QuickBooksWindow::signInFailureIsLoggedAndShown()
{
    auto window = makeWindow();
    QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
    // The start reply has a poll URL but no auth URL. The window must report this as an error and
    // open no browser.
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, QJsonObject{{QStringLiteral("poll_url"), QStringLiteral("x")}}));

    // A "%1" in a logged message is written as it is.
    m_answerer->enterText(QStringLiteral("50%1 off"));
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // Two boxes: the name input, then the critical error.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 2, 10000);

    const ModalAnswerer::Seen box = m_answerer->last();
    QCOMPARE(box.kind, QStringLiteral("critical"));
    QCOMPARE(box.title, QStringLiteral("OAuth Error"));
    QCOMPARE(box.text, QStringLiteral("Broker did not return auth URL or poll URL"));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in failed"));
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), QStringLiteral("Sign-in failed"));
    QCOMPARE(activity(window.get()).mid(3),
             (QStringList{QStringLiteral("Sign-in for 50%1 off started"), QStringLiteral("Contacting OAuth broker..."),
                          QStringLiteral("Sign-in failed \u2014 Broker did not return auth URL or poll URL")}));
    const QStringList fileLines = logFileLines(window->logFilePath());
    // The last three file lines carry the same messages as the pane's lines after start-up.
    QCOMPARE(messagesOf(fileLines.mid(fileLines.size() - 3)), activity(window.get()).mid(3));
}

void tst_QuickBooksWindow::waitingSignInShowsLinkOrCancels_data()
{
    QTest::addColumn<bool>("browserOpens");
    QTest::addColumn<QString>("ending");

    // Without a browser, the link dialog shows and the flow ends either by approval or by the
    // dialog's Cancel. With a browser, no dialog appears and the File menu's Cancel Sign-in ends
    // the flow.
    QTest::addRow("no browser, signed in") << false << QStringLiteral("approve");
    QTest::addRow("no browser, Cancel in the dialog") << false << QStringLiteral("dialog");
    QTest::addRow("browser opened, Cancel Sign-in") << true << QStringLiteral("menu");
}

void tst_QuickBooksWindow::waitingSignInShowsLinkOrCancels()
{
    QFETCH(bool, browserOpens);
    QFETCH(QString, ending);

    // Only "http" has a browser stand-in; the offscreen platform opens no https page.
    const QString authUrl = browserOpens ? QStringLiteral("http://127.0.0.1:9/consent?state=abc")
                                         : QStringLiteral("https://127.0.0.1:9/consent?state=abc&next=%3Ca%3E");
    // The offscreen platform warns when asked to open the https link. Declaring that exact warning
    // before the window exists keeps it from failing the test, and also requires the window to
    // really try to open the link.
    if (!browserOpens)
        QTest::ignoreMessage(
            QtWarningMsg,
            qPrintable(
                QStringLiteral("This plugin does not support QPlatformServices::openUrl() for '%1'.").arg(authUrl)));
    auto window = makeWindow();
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(
                          200,
                          QJsonObject{{QStringLiteral("auth_url"), authUrl},
                                      {QStringLiteral("poll_url"),
                                       QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    // Polls answer "pending" until a row changes the standing reply, which keeps the flow waiting.
    m_server->setStanding(
        kPollPath, StandInServer::Reply::json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")}}));

    m_answerer->enterText(QStringLiteral("Acme Ltd"));
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // At least two polls show the window is in its waiting loop before anything is inspected.
    QTRY_VERIFY_WITH_TIMEOUT(m_server->requests(kPollPath).size() >= 2, 10000);

    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    auto *cancelAction = window->findChild<QAction *>(QStringLiteral("cancelSignInAction"));
    // The waiting text depends on whether the browser opened: it says "check your browser" or
    // "open the sign-in link shown".
    const QString waiting = browserOpens ? QStringLiteral("Waiting for authorization (check your browser)...")
                                         : QStringLiteral("Waiting for authorization (open the sign-in link shown)...");
    QCOMPARE(label->text(), waiting);
    QCOMPARE(window->statusBar()->currentMessage(), waiting);
    QVERIFY(cancelAction->isEnabled());
    // Nothing modal may appear while waiting, so the only box so far is the name input.
    QCOMPARE(m_answerer->count(), 1); // the name only: nothing modal while waiting

    // QPointer turns null when the dialog deletes itself, which the final QTRY_VERIFY relies on.
    QPointer<tooling::SignInLinkDialog> dialog;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<tooling::SignInLinkDialog *>(widget); found && found->isVisible())
            dialog = found;
    }
    // The link dialog exists exactly when no browser opened.
    QCOMPARE(dialog.isNull(), browserOpens);
    if (dialog) {
        // The dialog must not be modal, its link must be read-only and its explanation plain text.
        // Copy puts the exact URL on the clipboard and leaves the dialog open.
        QVERIFY(!dialog->isModal());
        auto *link = dialog->findChild<QLineEdit *>(QStringLiteral("signInLink"));
        QCOMPARE(link->text(), authUrl);
        QVERIFY(link->isReadOnly());
        QCOMPARE(dialog->findChild<QLabel *>(QStringLiteral("explanation"))->textFormat(), Qt::PlainText);
        QGuiApplication::clipboard()->clear();
        dialog->findChild<QPushButton *>(QStringLiteral("copyButton"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), authUrl);
        QVERIFY(dialog->isVisible());
    }

    // Approval: the poll turns complete, the success box follows, the dialog goes away and the
    // file holds the tokens and realm.
    if (ending == QLatin1String("approve")) {
        m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens()));
        QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 2, 10000);
        QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Successful"));
        QVERIFY(dialog.isNull() || !dialog->isVisible());
        QCOMPARE(label->text(), QStringLiteral("Sign-in for Acme Ltd saved"));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for Acme Ltd saved"));
        ServiceCredential saved;
        for (const ClientProfile &client : m_temp->fileContent()) {
            if (client.name == QLatin1String("Acme Ltd"))
                saved = client.services.value(QStringLiteral("qbo"));
        }
        QVERIFY(saved.accessToken == QStringLiteral("fake-access-777"));
        QVERIFY(saved.refreshToken == QStringLiteral("fake-refresh-888"));
        QCOMPARE(saved.realmId, QStringLiteral("realm-42"));
    } else {
        // Cancelling from the dialog and cancelling from the menu must end the same way, with the
        // same label, status and last log line.
        if (ending == QLatin1String("dialog"))
            dialog->findChild<QPushButton *>(QStringLiteral("cancelButton"))->click();
        else
            cancelAction->trigger();
        QVERIFY(dialog.isNull() || !dialog->isVisible());
        QCOMPARE(label->text(), QStringLiteral("Sign-in for Acme Ltd cancelled"));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for Acme Ltd cancelled"));
        QCOMPARE(activity(window.get()).last(), QStringLiteral("Sign-in for Acme Ltd cancelled"));
        // The operator signs in after all: nothing more is asked or saved.
        const qsizetype polls = m_server->requests(kPollPath).size();
        m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens()));
        QTest::qWait(200);
        QVERIFY(m_server->requests(kPollPath).size() <= polls + 1); // at most the one already out
        QCOMPARE(m_answerer->count(), 1);
        QVERIFY(m_temp->fileContent().isEmpty());
    }
    // After any ending, Cancel Sign-in is disabled again.
    QVERIFY(!cancelAction->isEnabled());
    QTRY_VERIFY(dialog.isNull()); // closed dialogs delete themselves

    const QStringList log = activity(window.get());
    // The browser failure line appears only in the rows where no browser opened. The waiting line
    // appears in every row.
    QCOMPARE(log.contains(QStringLiteral("Could not open a browser for authorization")), !browserOpens);
    QVERIFY(log.contains(waiting));
    QCOMPARE(m_browser->opened.size(), browserOpens ? 1 : 0);
}

void tst_QuickBooksWindow::failedSaveKeepsSignInForRetry_data()
{
    // Answers to the "Save Failed" boxes in turn; "Retry+open" reopens the
    // database while the box is up, so that retry succeeds.
    QTest::addColumn<QStringList>("answers");
    // saved: whether the sign-in ends up in the file. It decides whether a success box follows the
    // Save Failed boxes.
    QTest::addColumn<bool>("saved");

    QTest::addRow("cancel discards") << QStringList{QStringLiteral("Cancel")} << false;
    QTest::addRow("retry once the database is back") << QStringList{QStringLiteral("Retry+open")} << true;
    QTest::addRow("retry fails again, then works")
        << QStringList{QStringLiteral("Retry"), QStringLiteral("Retry+open")} << true;
    QTest::addRow("retry fails again, then cancel")
        << QStringList{QStringLiteral("Retry"), QStringLiteral("Cancel")} << false;
}

void tst_QuickBooksWindow::failedSaveKeepsSignInForRetry()
{
    QFETCH(QStringList, answers);
    QFETCH(bool, saved);

    const QString databasePath = m_temp->store()->databasePath();
    auto window = makeWindow();
    m_server->enqueue(
        kStartPath,
        StandInServer::Reply::json(
            200,
            QJsonObject{{QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent")},
                        {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/poll/flow-1")}}));
    // Opening the browser closes the fixture store and makes the tokens ready, so the first save
    // after authorization fails on a closed database.
    m_browser->onOpen = [this] {
        m_temp->store()->close();
        m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens()));
    };

    m_answerer->enterText(QStringLiteral("Nova"));
    // Each answer queues one button click. "Retry+open" clicks Retry after reloading the database
    // while the box is still up, so that retry finds the database open.
    for (const QString &answer : std::as_const(answers)) {
        if (answer == QLatin1String("Retry+open")) {
            m_answerer->clickButton(QStringLiteral("Retry"), [this, databasePath] {
                QString error;
                QVERIFY2(m_temp->store()->loadFromFile(databasePath, &error), qPrintable(error));
            });
        } else {
            m_answerer->clickButton(answer);
        }
    }
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // Example: "retry fails again, then works" expects 1 + 2 + 1 = 4 boxes: the name input, two
    // Save Failed boxes, then success. "cancel discards" expects 1 + 1 + 0 = 2.
    const int boxes = 1 + int(answers.size()) + (saved ? 1 : 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), boxes, 10000);
    // Also waits for the last log line to be one of the two possible endings before the log is
    // read.
    QTRY_VERIFY_WITH_TIMEOUT(activity(window.get()).last() == QLatin1String("Sign-in for Nova saved")
                                 || activity(window.get()).last()
                                     == QLatin1String("Sign-in for Nova discarded without saving"),
                             10000);

    // Boxes 1 through answers.size() are the Save Failed boxes. Each offers Retry and Cancel and
    // says the sign-in is kept only in this window.
    for (int i = 1; i <= answers.size(); ++i) {
        const ModalAnswerer::Seen failed = m_answerer->seen().at(i);
        QCOMPARE(failed.kind, QStringLiteral("critical"));
        QCOMPARE(failed.title, QStringLiteral("Save Failed"));
        QCOMPARE(failed.text, QStringLiteral("Failed to save credentials: Credential database is not open"));
        QCOMPARE(failed.informativeText,
                 QStringLiteral("The sign-in for Nova is kept in this window only until it is saved. Save again?"));
        QCOMPARE(failed.buttons, (QStringList{QStringLiteral("Retry"), QStringLiteral("Cancel")}));
    }

    const QStringList log = activity(window.get());
    // One failure line per Save Failed box.
    QCOMPARE(log.count(QStringLiteral("Saving the sign-in for Nova failed \u2014 Credential database is not open")),
             answers.size());
    const QString fileText = logFileLines(window->logFilePath()).join(QLatin1Char('\n'));
    for (const QString &text : {log.join(QLatin1Char('\n')), fileText}) {
        QVERIFY(!text.contains(QLatin1String("fake-access-777")));
        QVERIFY(!text.contains(QLatin1String("fake-refresh-888")));
    }
    // No box text or informative text may contain any part of the fake tokens.
    for (const ModalAnswerer::Seen &box : m_answerer->seen())
        QVERIFY(!(box.text + box.informativeText).contains(QLatin1String("fake-")));

    if (!saved) {
        // Success is never claimed for a sign-in that is not in the store.
        for (const ModalAnswerer::Seen &box : m_answerer->seen())
            QVERIFY2(box.title != QLatin1String("Connection Successful"), qPrintable(box.title));
        QCOMPARE(log.last(), QStringLiteral("Sign-in for Nova discarded without saving"));
        QVERIFY(!log.contains(QStringLiteral("Sign-in for Nova saved")));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for Nova not saved"));
        QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
                 QStringLiteral("Sign-in for Nova not saved"));
        // A fresh store on the same file proves nothing named Nova reached the disk.
        CredentialStore reread;
        QString error;
        QVERIFY(reread.loadFromFile(databasePath, &error));
        QVERIFY(!reread.findClient(QStringLiteral("Nova")));
        return;
    }

    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Successful"));
    QCOMPARE(m_answerer->last().text,
             QStringLiteral("Successfully connected Nova to QuickBooks.\nCompany: Stand-in "
                            "Bakery Ltd\nRealm ID: realm-42"));
    QCOMPARE(log.last(), QStringLiteral("Sign-in for Nova saved"));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for Nova saved"));
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
             QStringLiteral("Sign-in for Nova saved"));
    // Read afresh from disk: the successful retry wrote both tokens and the realm.
    CredentialStore reread;
    QString error;
    QVERIFY(reread.loadFromFile(databasePath, &error));
    const ClientProfile *nova = reread.findClient(QStringLiteral("Nova"));
    QVERIFY(nova);
    const ServiceCredential stored = nova->services.value(QStringLiteral("qbo"));
    QVERIFY(stored.accessToken == QLatin1String("fake-access-777"));
    QVERIFY(stored.refreshToken == QLatin1String("fake-refresh-888"));
    QCOMPARE(stored.realmId, QStringLiteral("realm-42"));
}

void tst_QuickBooksWindow::outsideTextIsShownPlain_data()
{
    QTest::addColumn<QString>("route"); // how the outside text reaches a box
    QTest::addColumn<QString>("outside");
    QTest::addColumn<QString>("expected"); // what the box must show of it, literally

    // Long values: an ftp prefix followed by 2000 'x', and a company name of 1000 'n'.
    const QString longUrl = QStringLiteral("ftp://x.test/") + QString(2000, QLatin1Char('x'));
    const QString longName = QString(1000, QLatin1Char('n'));
    // The markup rows expect the text back exactly as sent, which shows the box displays it as
    // plain text rather than interpreting it.
    QTest::addRow("broker's refresh error") << QStringLiteral("refresh") << kMarkup << kMarkup;
    QTest::addRow("refused authorization URL") << QStringLiteral("sign-in") << QStringLiteral("ftp://x.test/") + kMarkup
                                               << QStringLiteral("ftp://x.test/") + kMarkup;
    QTest::addRow("company name from QuickBooks") << QStringLiteral("test") << kMarkup << kMarkup;
    // In the cut rows, the refused URL must show up as 100 'x' followed by an ellipsis. The
    // company line must show 299 'n', an ellipsis, then the line's newline.
    QTest::addRow("long refused URL is cut")
        << QStringLiteral("sign-in") << longUrl << QString(100, QLatin1Char('x')) + QChar(0x2026);
    QTest::addRow("long company name is cut")
        << QStringLiteral("test") << longName
        << QStringLiteral("Company: ") + longName.left(299) + QChar(0x2026) + u'\n';
}

void tst_QuickBooksWindow::outsideTextIsShownPlain()
{
    QFETCH(QString, route);
    QFETCH(QString, outside);
    QFETCH(QString, expected);

    // Refresh route: the broker refuses the renewal and sends the outside text as its description.
    // The box is rejected, so no reconnect starts.
    if (route == QLatin1String("refresh")) {
        m_temp->seed(QStringLiteral("Acme"),
                     {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
        // Quoted as the service's description of its refusal.
        m_server->setStanding(kRefreshPath,
                              StandInServer::Reply::json(400,
                                                         {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                                                          {QStringLiteral("error_description"), outside}}));
        m_answerer->reject();
        auto window = makeWindow();
        select(window.get(), QStringLiteral("Acme"));
        window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
    } else if (route == QLatin1String("sign-in")) {
        m_server->enqueue(kStartPath,
                          StandInServer::Reply::json(
                              200,
                              QJsonObject{{QStringLiteral("auth_url"), outside},
                                          {QStringLiteral("poll_url"), QStringLiteral("https://b.example/poll/f")}}));
        m_answerer->enterText(QStringLiteral("Acme"));
        auto window = makeWindow();
        window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
        QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 2, 10000);
        QCOMPARE(m_answerer->last().title, QStringLiteral("OAuth Error"));
        QVERIFY(m_browser->opened.isEmpty());
    } else {
        // Test route: the stored token is accepted, and QuickBooks gives the outside text as the
        // company name, which the success box shows.
        m_temp->seed(QStringLiteral("Acme"),
                     {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
        m_services->acceptedTokens.insert(QStringLiteral("a-fake-access"));
        m_services->companyName = outside;
        auto window = makeWindow();
        select(window.get(), QStringLiteral("Acme"));
        window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
        QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
        QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Test Successful"));
    }

    const ModalAnswerer::Seen box = m_answerer->last();
    // Both text parts must use the plain text format. The informative text is checked only when
    // the box has one.
    QCOMPARE(box.textFormat, Qt::PlainText);
    if (!box.informativeText.isEmpty())
        QCOMPARE(box.informativeTextFormat, Qt::PlainText);
    const QString shown = box.text + QLatin1Char('\n') + box.informativeText;
    QVERIFY2(shown.contains(expected), qPrintable(shown));
    // In the cut rows the expected text does not contain the whole outside value, so the box must
    // not show even its first 400 characters, for the URL the 13-character prefix plus 387 'x'.
    if (!expected.contains(outside))
        QVERIFY2(!shown.contains(outside.left(400)), "long outside text was shown whole");
}

void tst_QuickBooksWindow::logIsOwnerOnly_data()
{
    QTest::addColumn<bool>("leftWideOpen"); // an earlier run left folder and log readable to all
    QTest::addRow("made afresh") << false;
    QTest::addRow("left readable to all") << true;
}

void tst_QuickBooksWindow::logIsOwnerOnly()
{
    QFETCH(bool, leftWideOpen);

    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // The test runs in a throw-away home; never remove a folder outside it.
    QVERIFY2(folder.startsWith(QDir::homePath()) || folder.startsWith(qEnvironmentVariable("XDG_DATA_HOME")),
             qPrintable(folder));
    // Every row starts with no folder. The second row then recreates it with wide permissions.
    QDir(folder).removeRecursively();
    const QString logPath = folder + QStringLiteral("/quickbooks_oauth.log");
    if (leftWideOpen) {
        QVERIFY(QDir().mkpath(folder));
        // A folder at 0755 and an old log at 0644 set up the state of an earlier run that left
        // both readable to others.
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0755) == 0);
        QFile old(logPath);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("[2001-01-01T00:00:00] earlier\n");
        old.close();
        QVERIFY(::chmod(QFile::encodeName(logPath).constData(), 0644) == 0);
    }

    // A permissive umask must not widen what the window makes.
    const mode_t oldMask = ::umask(0);
    // With a umask of 0, anything made with default modes would be readable to all, so the modes
    // the window sets itself are what the checks see. The old mask is restored right after
    // construction.
    auto window = makeWindow();
    ::umask(oldMask);

    QCOMPARE(window->logFilePath(), logPath);
    struct stat info;
    QVERIFY(::stat(QFile::encodeName(folder).constData(), &info) == 0);
    // Masking with 07777 drops the file-type bits, so only the permission bits are compared: 0700
    // for the folder and 0600 for the log, in both rows.
    QCOMPARE(info.st_mode & 07777, mode_t(0700));
    QVERIFY(::stat(QFile::encodeName(logPath).constData(), &info) == 0);
    QCOMPARE(info.st_mode & 07777, mode_t(0600));
    const QStringList lines = logFileLines(logPath);
    // The three newest lines are this window's start-up lines, the first one naming the log path.
    QCOMPARE(messagesOf(lines.mid(lines.size() - 3)).first(), QStringLiteral("Log file: ") + logPath);
    // The old line is still first, so the tightened log was appended to rather than recreated.
    if (leftWideOpen)
        QCOMPARE(lines.first(), QStringLiteral("[2001-01-01T00:00:00] earlier"));
}

void tst_QuickBooksWindow::connectionTest_data()
{
    QTest::addColumn<QString>("client");  // empty: the store holds no client
    QTest::addColumn<bool>("viaRefresh"); // the refresh action runs the same checks
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status"); // what label and status bar both end on
    QTest::addColumn<QString>("logged"); // the one line the action adds to the log

    const QString noClient =
        QStringLiteral("Please add a QuickBooks account first using File \u2192 Connect New Account");
    // Each pre-check runs through both the test button and the refresh action. Only the prefix of
    // the log line differs between the two.
    for (bool viaRefresh : {false, true}) {
        const char *route = viaRefresh ? "refresh action" : "test button";
        const QString notRun = viaRefresh ? QStringLiteral("Renewal not started \u2014 ")
                                          : QStringLiteral("Connection test: not checked \u2014 ");
        // Example: with an empty store the box is the warning "No Client Selected", the status
        // ends on the empty-state hint, and the log line is the prefix plus that hint. The test
        // replaces the "<database>" placeholder in both.
        QTest::addRow("%s: nothing to choose", route)
            << QString() << viaRefresh << QStringLiteral("warning") << QStringLiteral("No Client Selected") << noClient
            << kNoClientsHint << notRun + kNoClientsHint;
        const QString gone = QStringLiteral("Client Ghost is no longer available");
        // Ghost is listed but absent from the store, as select() arranges. The box text ends with
        // a full stop, while the status and log line do not.
        QTest::addRow("%s: client gone", route)
            << QStringLiteral("Ghost") << viaRefresh << QStringLiteral("critical") << QStringLiteral("Client missing")
            << gone + u'.' << gone << notRun + gone;
        const QString noSet = QStringLiteral("No QuickBooks credentials stored for Xavier");
        QTest::addRow("%s: no qbo set", route)
            << QStringLiteral("Xavier") << viaRefresh << QStringLiteral("warning")
            << QStringLiteral("Credentials missing") << noSet + u'.' << noSet << notRun + noSet;
    }
    // The missing realm is tested only through the button. Bravo's set has an empty realm.
    QTest::addRow("realm missing")
        << QStringLiteral("Bravo") << false << QStringLiteral("warning") << QStringLiteral("Incomplete Credentials")
        << QStringLiteral("QuickBooks credentials for Bravo are incomplete: the realm ID is missing.\n\n"
                          "Connect the account again with File \u2192 Connect New Account.")
        << QStringLiteral("Incomplete credentials: no realm ID")
        << QStringLiteral("Connection test for Bravo: not checked \u2014 no realm ID is stored");
    // "acme" is its own client beside "Acme": its incomplete set is tested, not Acme's.
    QTest::addRow("case twin is its own client")
        << QStringLiteral("acme") << false << QStringLiteral("warning") << QStringLiteral("Incomplete Credentials")
        << QStringLiteral("QuickBooks credentials for acme are incomplete: the realm ID is missing.\n\n"
                          "Connect the account again with File \u2192 Connect New Account.")
        << QStringLiteral("Incomplete credentials: no realm ID")
        << QStringLiteral("Connection test for acme: not checked \u2014 no realm ID is stored");
}

void tst_QuickBooksWindow::connectionTest()
{
    QFETCH(QString, client);
    QFETCH(bool, viaRefresh);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(QString, logged);
    // Only the empty-store rows contain the placeholder. Replacing it is harmless in the other
    // rows.
    status.replace(QStringLiteral("<database>"), m_temp->store()->databasePath());
    logged.replace(QStringLiteral("<database>"), m_temp->store()->databasePath());

    // Seeds every client the rows name: Acme is complete, Bravo and acme have no realm, and Xavier
    // has no "qbo" set.
    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
    m_temp->seed(QStringLiteral("Bravo"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("b"), QString())}});
    m_temp->seed(QStringLiteral("Xavier"), {{QStringLiteral("xero"), otherSet(QStringLiteral("x"))}});
    m_temp->seed(QStringLiteral("acme"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("t"), QString())}});
    auto window = makeWindow();
    // An empty client name clears the store after the window has opened, leaving nothing to
    // choose.
    if (client.isEmpty())
        m_temp->store()->clear();
    else
        select(window.get(), client); // "Ghost" and "Xavier" are put in the list as if it were stale
    const QStringList before = activity(window.get());

    if (viaRefresh)
        window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    else
        window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();

    QCOMPARE(m_answerer->count(), 1);
    QCOMPARE(m_answerer->last().kind, kind);
    QCOMPARE(m_answerer->last().title, title);
    QCOMPARE(m_answerer->last().text, text);
    QCOMPARE(m_answerer->last().buttons, QStringList{QStringLiteral("OK")});
    // Label and status bar end on the outcome, not on "Testing..." or "Ready".
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), status);
    QCOMPARE(window->statusBar()->currentMessage(), status);
    QCOMPARE(activity(window.get()), before + QStringList{logged});
    QCOMPARE(m_server->requestCount(), 0);
}

void tst_QuickBooksWindow::liveConnectionTest_data()
{
    QTest::addColumn<bool>("tokenAccepted");
    QTest::addColumn<bool>("renewable");                // the broker renews the stored refresh token
    QTest::addColumn<StandInServer::Reply>("scripted"); // QuickBooks' first answer, status 0: its own
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");          // the box's text starts with this
    QTest::addColumn<QString>("status");        // what label and status bar both end on
    QTest::addColumn<QString>("logged");        // the test's one outcome line starts with this
    QTest::addColumn<QString>("renewalLogged"); // the renewal's line starts with this; empty: none
    QTest::addColumn<int>("companyRequests");
    QTest::addColumn<int>("renewals");
    QTest::addColumn<StandInServer::Reply>("renewal"); // the broker's answer to the renewal; status 0: its own

    const StandInServer::Reply own{0, {}, {}, 0, false, false, {}};
    const QString connected = QStringLiteral("Successfully connected to QuickBooks!\n\nCompany: Stand-in Bakery Ltd\n"
                                             "Realm ID: realm-acme\nToken expires: ");
    const QString verified = QStringLiteral("QuickBooks connection for Acme verified");
    const QString failed = QStringLiteral("QuickBooks connection test for Acme: failed");
    const QString okLine =
        QStringLiteral("Connection test for Acme: ok \u2014 QuickBooks Online answered for the company "
                       "Stand-in Bakery Ltd");
    const QString failedLine = QStringLiteral("Connection test for Acme: failed \u2014 ");
    // The token is accepted, so there is one company request and no renewal. The expiry shows in
    // winter local time, one hour after the stored UTC text.
    QTest::addRow("ok: the company QuickBooks names")
        << true << false << own << QStringLiteral("information") << QStringLiteral("Connection Test Successful")
        << connected + QStringLiteral("2001-02-03 05:05:06 +01:00 CET (stored: 2001-02-03T04:05:06Z)\n") << verified
        << okLine << QString() << 1 << 0 << own;
    // The stored token is refused but the refresh token is live. One renewal follows, then the
    // company is asked again, which gives two company requests and one renewal line.
    QTest::addRow("expired token: renewed, asked again")
        << false << true << own << QStringLiteral("information") << QStringLiteral("Connection Test Successful")
        << connected << verified << okLine << QStringLiteral("Renewal for Acme succeeded: token expires ") << 2 << 1
        << own;
    QTest::addRow("renewal refused: the reconnect question")
        << false << false << own << QStringLiteral("warning") << QStringLiteral("Token Refresh Failed")
        << QStringLiteral("Unable to refresh your QuickBooks access token automatically.")
        << QStringLiteral("Token renewal for Acme failed (needs reconnect)")
        << QStringLiteral(
               "Connection test for Acme: needs reconnect \u2014 QuickBooks Online refused the stored token "
               "and its renewal failed (needs reconnect): QuickBooks Online (through the broker) refused the "
               "refresh token (HTTP 400): invalid_grant")
        << QStringLiteral("Renewal for Acme failed (needs reconnect) \u2014 ") << 1 << 1 << own;
    // No sign-in is offered where one would not help.
    // The renewal went out and no answer came: the token may have rotated.
    const QString brokerSilent = QStringLiteral("The broker for QuickBooks Online did not answer in time after the "
                                                "request went out (The server did not answer within 300 ms): the "
                                                "refresh token may have been renewed and the stored one replaced. "
                                                "Try again later.");
    // The broker stays silent past the 300 ms request timeout the test sets. The outcome is a
    // temporary failure, with no Reconnect offered.
    QTest::addRow("renewal: the broker does not answer")
        << false << true << own << QStringLiteral("warning") << QStringLiteral("QuickBooks Online Unreachable")
        << brokerSilent << QStringLiteral("Token renewal for Acme failed (answer lost) \u2014 ") + brokerSilent
        << QStringLiteral("Connection test for Acme: temporary failure \u2014 ")
        << QStringLiteral("Renewal for Acme failed (answer lost) \u2014 The broker for QuickBooks Online did not "
                          "answer in time")
        << 1 << 1 << StandInServer::Reply::silent();
    // A 403 from the broker during renewal is reported as the app credentials being refused, not
    // as a dead grant.
    QTest::addRow("renewal: the broker refuses the API key")
        << false << true << own << QStringLiteral("warning") << QStringLiteral("App Credentials Refused")
        << QStringLiteral("The broker for QuickBooks Online refused the API key (HTTP 403): key_revoked")
        << QStringLiteral("Token renewal for Acme failed (app credentials refused)")
        << QStringLiteral("Connection test for Acme: app credentials refused \u2014 ")
        << QStringLiteral("Renewal for Acme failed (app credentials refused) \u2014 ") << 1 << 1
        << StandInServer::Reply::json(403, {{QStringLiteral("error"), QStringLiteral("key_revoked")}});
    // QuickBooks itself answers 403 to an accepted token. No renewal is attempted and the outcome
    // is a plain failure.
    QTest::addRow("403")
        << true << true
        << StandInServer::Reply::json(
               403,
               {{QStringLiteral("Fault"),
                 QJsonObject{{QStringLiteral("Error"),
                              QJsonArray{QJsonObject{{QStringLiteral("Message"), QStringLiteral("Forbidden")}}}}}}})
        << QStringLiteral("warning") << QStringLiteral("Connection Test Failed")
        << QStringLiteral("QuickBooks Online refused access (403)") << failed
        << failedLine + QStringLiteral("QuickBooks Online refused access (403)") << QString() << 1 << 0 << own;
    const QString busy = QStringLiteral("QuickBooks Online answered 503: Service Unavailable. Try again later.");
    const QString temporaryLine = QStringLiteral("Connection test for Acme: temporary failure \u2014 ");
    // A 503 with a plain body is reported as temporary, quoting the body.
    QTest::addRow("503") << true << true << StandInServer::Reply::raw(503, "Service Unavailable")
                         << QStringLiteral("warning") << QStringLiteral("QuickBooks Online Unreachable") << busy
                         << QStringLiteral("QuickBooks connection test for Acme: temporary failure \u2014 ") + busy
                         << temporaryLine + busy << QString() << 1 << 0 << own;
    const QString silence = QStringLiteral("QuickBooks Online could not be reached: The server did not answer within "
                                           "300 ms. Try again later.");
    // QuickBooks does not answer at all, and the 300 ms request timeout turns this into a
    // temporary failure.
    QTest::addRow("silent server: a time-out")
        << true << true << StandInServer::Reply::silent() << QStringLiteral("warning")
        << QStringLiteral("QuickBooks Online Unreachable") << silence
        << QStringLiteral("QuickBooks connection test for Acme: temporary "
                          "failure \u2014 ")
            + silence
        << temporaryLine + silence << QString() << 1 << 0 << own;
}

void tst_QuickBooksWindow::liveConnectionTest()
{
    QFETCH(bool, tokenAccepted);
    QFETCH(bool, renewable);
    QFETCH(StandInServer::Reply, scripted);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(QString, logged);
    QFETCH(QString, renewalLogged);
    QFETCH(int, companyRequests);
    QFETCH(int, renewals);
    QFETCH(StandInServer::Reply, renewal);

    const ServiceCredential stored = qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"));
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), stored}});
    if (tokenAccepted)
        m_services->acceptedTokens.insert(stored.accessToken);
    m_services->liveRefreshToken = renewable ? stored.refreshToken : QStringLiteral("fake-someone-elses-refresh");
    // The company-info path for the seeded realm, which contains the realm ID twice.
    const QByteArray companyPath = "/v3/company/realm-acme/companyinfo/realm-acme";
    if (scripted.status != 0)
        m_server->enqueue(companyPath, scripted);
    if (renewal.status != 0)
        m_server->enqueue(kRefreshPath, renewal);
    auto window = makeWindow();
    // Where this window's lines begin in a file earlier rows wrote to as well.
    const qsizetype fileStart = logFileLines(window->logFilePath()).size() - activity(window.get()).size();
    // 300 ms matches the time quoted in the silent rows' expected texts.
    window->setRequestTimeout(300);
    QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    select(window.get(), QStringLiteral("Acme"));
    // A single reject is queued. The one box is dismissed, so a Reconnect question never starts a
    // sign-in.
    m_answerer->reject();

    window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
    const ModalAnswerer::Seen box = m_answerer->last();
    QCOMPARE(box.kind, kind);
    QCOMPARE(box.title, title);
    QVERIFY2(box.text.startsWith(text), qPrintable(box.text));
    QCOMPARE(label->text(), status);

    // The check's own retry is the only re-test: no second box, no further request.
    QTest::qWait(700);
    QCOMPARE(m_answerer->count(), 1);
    QCOMPARE(label->text(), status);
    QCOMPARE(window->statusBar()->currentMessage(), status);

    // One outcome line for the test, one for a renewal it needed; both stamped
    // with a zone (unstamped lines would not match), in the window and the file.
    const QStringList log = activity(window.get());
    // From fileStart onward the file lines carry the same messages as the pane, and each is
    // stamped with a zone.
    QCOMPARE(messagesOf(logFileLines(window->logFilePath()).mid(fileStart)), log);
    const QStringList outcomes = log.filter(QRegularExpression(QStringLiteral("^Connection test for Acme:")));
    QCOMPARE(outcomes.size(), 1);
    QVERIFY2(outcomes.first().startsWith(logged), qPrintable(outcomes.first()));
    // Label and log name the same cause ("failed" is never said of a grant that needs reconnecting).
    if (kind != QLatin1String("information")) {
        // The cause is taken from the expected log line: the text after its first ": " up to the
        // em dash. Example: "Connection test for Acme: temporary failure — …" gives "temporary
        // failure", and "failed — …" gives "failed".
        QString cause = logged.section(QStringLiteral(": "), 1).section(QStringLiteral(" \u2014"), 0, 0);
        // A failed renewal names its own cause, which may be finer than the test's outcome.
        static const QRegularExpression renewalCause(QStringLiteral("renewal failed \\(([^)]+)\\)"));
        // Example: in the refused-renewal row the outcome contains "renewal failed (needs
        // reconnect)", so the cause becomes "needs reconnect". The label "Token renewal for Acme
        // failed (needs reconnect)" contains it.
        const QRegularExpressionMatch renewal = renewalCause.match(outcomes.first());
        if (renewal.hasMatch())
            cause = renewal.captured(1);
        QVERIFY2(label->text().contains(cause), qPrintable(label->text() + QStringLiteral(" / ") + cause));
    }
    const QStringList renewalLines = log.filter(QRegularExpression(QStringLiteral("^Renewal for Acme")));
    // One renewal line in the rows where a renewal ran, and none otherwise.
    QCOMPARE(renewalLines.size(), renewalLogged.isEmpty() ? 0 : 1);
    if (!renewalLogged.isEmpty()) {
        QVERIFY2(renewalLines.first().startsWith(renewalLogged), qPrintable(renewalLines.first()));
        // Says when, or why not.
        QVERIFY2(renewalLines.first().size() > renewalLogged.size() + 3, qPrintable(renewalLines.first()));
    }
    // Neither stored token may appear anywhere in the pane.
    for (const QString &secret : {stored.accessToken, stored.refreshToken})
        QVERIFY(!log.join(u'\n').contains(secret));
    QCOMPARE(m_server->requests(companyPath).size(), companyRequests);
    QCOMPARE(m_server->requests(kRefreshPath).size(), renewals);
    // Every company request carries the same minorversion query.
    for (const StandInServer::Request &request : m_server->requests(companyPath))
        QCOMPARE(request.query, QByteArray("minorversion=75"));
    // The renewal request's body names the "qbo" provider.
    if (renewals > 0)
        QCOMPARE(m_server->requests(kRefreshPath).first().json().value(QStringLiteral("provider")).toString(),
                 QStringLiteral("qbo"));
    // Only the refused-grant box offers Reconnect. Every other failure must not offer it.
    if (title == QLatin1String("Token Refresh Failed"))
        QCOMPARE(box.buttons, (QStringList{QStringLiteral("Reconnect"), QStringLiteral("Cancel")}));
    else
        QVERIFY(!box.buttons.contains(QStringLiteral("Reconnect")));
    // No sign-in was started, so no broker OAuth manager child exists.
    QVERIFY(!window->findChild<tooling::BrokerOAuthManager *>());

    // Success rows end here. The rest checks that failures never use success words.
    if (kind == QLatin1String("information"))
        return;
    // Where the check did not succeed, nothing the window shows claims it did.
    QStringList shown{box.title, box.text, box.informativeText, label->text()};
    // Every status bar message shown during the row, caught by the spy, is scanned together with
    // the box, the label and the pane.
    for (const QList<QVariant> &message : std::as_const(messages))
        shown << message.value(0).toString();
    shown << activity(window.get());
    for (const QString &line : std::as_const(shown))
        QVERIFY2(!kSuccessWords.match(line).hasMatch(), qPrintable(line));
    QVERIFY(!shown.join(QLatin1Char('\n')).contains(stored.accessToken));
}

void tst_QuickBooksWindow::expiryIsShownInLocalTime_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");

    // Winter UTC is one hour behind local time, so 04:05:06Z shows as 05:05:06 CET.
    QTest::addRow("UTC, winter") << QStringLiteral("2001-02-03T04:05:06Z")
                                 << QStringLiteral("2001-02-03 05:05:06 +01:00 CET (stored: 2001-02-03T04:05:06Z)");
    // A summer time that carries its own +02:00 offset is already local time and shows unchanged
    // as CEST.
    QTest::addRow("offset, summer") << QStringLiteral("2031-07-01T12:00:00+02:00")
                                    << QStringLiteral(
                                           "2031-07-01 12:00:00 +02:00 CEST (stored: 2031-07-01T12:00:00+02:00)");
    // The shown time drops the milliseconds: 10:00:00.250Z becomes 12:00:00 CEST, while the stored
    // text keeps them.
    QTest::addRow("milliseconds") << QStringLiteral("2031-07-01T10:00:00.250Z")
                                  << QStringLiteral(
                                         "2031-07-01 12:00:00 +02:00 CEST (stored: 2031-07-01T10:00:00.250Z)");
    // The token parsers write an expiry they computed from the local clock without a zone.
    QTest::addRow("no zone: local time") << QStringLiteral(
        "2031-01-02T03:04:05") << QStringLiteral("2031-01-02 03:04:05 +01:00 CET (stored: 2031-01-02T03:04:05)");
    // Text that cannot be read as a time shows as "unknown" with the stored text quoted. An empty
    // value shows as "not stored".
    QTest::addRow("unreadable") << QStringLiteral("next Tuesday")
                                << QStringLiteral("unknown (stored: next Tuesday; could not be read as a time)");
    QTest::addRow("none stored") << QString() << QStringLiteral("not stored");
}

void tst_QuickBooksWindow::expiryIsShownInLocalTime()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);

    ServiceCredential set = qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"));
    set.expiresAt = stored;
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), set}});
    // The token is accepted, so the test succeeds and the success box carries the expiry line.
    m_services->acceptedTokens.insert(set.accessToken);
    auto window = makeWindow();
    select(window.get(), QStringLiteral("Acme"));

    window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Test Successful"));
    // The expiry is the last line of the box text, followed by a newline.
    QVERIFY2(m_answerer->last().text.endsWith(QStringLiteral("\nToken expires: ") + shown + u'\n'),
             qPrintable(m_answerer->last().text));
}

void tst_QuickBooksWindow::refreshSuccessRetestsLastTestedClientOnly()
{
    // Two complete clients. Only Acme is selected and renewed.
    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
    m_temp->seed(QStringLiteral("Bravo"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("b"), QStringLiteral("realm-bravo"))}});
    m_services->acceptedTokens.insert(QStringLiteral("renewed-fake-access"));
    m_server->setStanding(kRefreshPath,
                          StandInServer::Reply::json(
                              200,
                              QJsonObject{{QStringLiteral("access_token"), QStringLiteral("renewed-fake-access")},
                                          {QStringLiteral("expires_at"), QStringLiteral("2032-03-04T05:06:07Z")}}));
    auto window = makeWindow();
    QSignalSpy messages(window->statusBar(), &QStatusBar::messageChanged);
    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    select(window.get(), QStringLiteral("Acme"));

    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    // The label changes synchronously when the action is triggered, before any reply arrives.
    QCOMPARE(label->text(), QStringLiteral("Renewing the access token for Acme..."));
    const QString retrying = QStringLiteral("Token for Acme renewed, testing the connection again...");
    QTRY_COMPARE_WITH_TIMEOUT(label->text(), retrying, 10000);
    QCOMPARE(window->statusBar()->currentMessage(), retrying);
    // No box yet: the successful renewal itself shows none.
    QCOMPARE(m_answerer->count(), 0);
    // The new expiry, in local time beside the stored text.
    QCOMPARE(activity(window.get()).last(),
             QStringLiteral("Renewal for Acme succeeded: token expires 2032-03-04 06:06:07 +01:00 CET "
                            "(stored: 2032-03-04T05:06:07Z)"));

    // The re-run comes 500 ms later, once, and tests the renewed set.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
    // The re-test's success box shows the renewed expiry, an hour later in winter local time than
    // the stored UTC text.
    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Test Successful"));
    QVERIFY(m_answerer->last().text.contains(
        QLatin1String("Token expires: 2032-03-04 06:06:07 +01:00 CET (stored: 2032-03-04T05:06:07Z)\n")));
    QCOMPARE(label->text(), QStringLiteral("QuickBooks connection for Acme verified"));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("QuickBooks connection for Acme verified"));
    // Exactly one renewal request, naming the "qbo" provider.
    QCOMPARE(m_server->requests(kRefreshPath).size(), 1);
    QCOMPARE(m_server->requests(kRefreshPath).first().json().value(QStringLiteral("provider")).toString(),
             QStringLiteral("qbo"));
    // The window's store now holds the renewed access token.
    QVERIFY(m_temp->store()->findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("qbo")).accessToken
            == QStringLiteral("renewed-fake-access"));
    // After another 700 ms still one box, so the re-test ran once only.
    QTest::qWait(700);
    QCOMPARE(m_answerer->count(), 1);

    // Renewals for another client, or the same name in other letter case,
    // re-run nothing, and the status does not claim they do.
    auto *refresher = window->findChild<skills::TokenRefresher *>();
    // Emitted directly on the window's refresher. Client names are matched exactly, so neither
    // Bravo nor "acme" matches Acme, the client last tested.
    Q_EMIT refresher->refreshSuccess(QStringLiteral("Bravo"), QStringLiteral("qbo"));
    QCOMPARE(label->text(), QStringLiteral("Token for Bravo renewed"));
    Q_EMIT refresher->refreshSuccess(QStringLiteral("acme"), QStringLiteral("qbo"));
    QCOMPARE(label->text(), QStringLiteral("Token for acme renewed"));
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Token for acme renewed"));
    QTest::qWait(700);
    // No box or re-test follows either, and the label keeps its last text.
    QCOMPARE(m_answerer->count(), 1);
    QCOMPARE(label->text(), QStringLiteral("Token for acme renewed"));
}

void tst_QuickBooksWindow::refreshFailureOffersReconnect_data()
{
    QTest::addColumn<StandInServer::Reply>("reply"); // the broker's answer to File → Refresh Access Token
    QTest::addColumn<bool>("reconnect");             // the operator's answer to a reconnect question
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("words"); // the failure as the box, the log and the status quote it
    QTest::addColumn<QString>("status");

    // The broker quotes the refresh token it was sent back.
    const auto refused = StandInServer::Reply::json(
        400,
        {{QStringLiteral("error"), QStringLiteral("invalid_grant")},
         {QStringLiteral("error_description"), QStringLiteral("Token revoked; a-fake-refresh kept")}});
    // The expected words show the quoted refresh token replaced by "***" and add that only a new
    // sign-in reconnects the grant.
    const QString dead = QStringLiteral("QuickBooks Online (through the broker) refused the refresh token (HTTP 400): "
                                        "invalid_grant: Token revoked; *** kept. Only a new sign-in reconnects it");
    QTest::addRow("dead grant: Reconnect") << refused << true << QStringLiteral("Token Refresh Failed") << dead
                                           << QStringLiteral("Reconnecting Acme to QuickBooks...");
    QTest::addRow("dead grant: Cancel") << refused << false << QStringLiteral("Token Refresh Failed") << dead
                                        << QStringLiteral("Token renewal for Acme failed (needs reconnect)");
    // A 500 counts as temporary: no Reconnect is offered, and the status carries the whole
    // message.
    const QString down = QStringLiteral("The broker for QuickBooks Online could not renew the token now (HTTP 500): "
                                        "down for maintenance; *** kept. Try again later.");
    QTest::addRow("broker down: try later")
        << StandInServer::Reply::raw(500, "down for maintenance; a-fake-refresh kept") << true
        << QStringLiteral("QuickBooks Online Unreachable") << down
        << QStringLiteral("Token renewal for Acme failed (temporary failure) \u2014 ") + down;
    // A 402 needs a person to act, so neither Reconnect nor a sign-in is offered.
    QTest::addRow("payment needed: a person's job")
        << StandInServer::Reply::json(402, {{QStringLiteral("error"), QStringLiteral("Subscription has lapsed")}})
        << true << QStringLiteral("App Credentials Refused")
        << QStringLiteral("The broker for QuickBooks Online needs a person to act on its account (HTTP 402): "
                          "Subscription has lapsed. A new sign-in will not help")
        << QStringLiteral("Token renewal for Acme failed (app credentials refused)");
}

void tst_QuickBooksWindow::refreshFailureOffersReconnect()
{
    QFETCH(StandInServer::Reply, reply);
    QFETCH(bool, reconnect);
    QFETCH(QString, title);
    QFETCH(QString, words);
    QFETCH(QString, status);

    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
    m_server->setStanding(kRefreshPath, reply);
    // Start requests get no answer, so after Reconnect the sign-in stays at contacting the broker,
    // which is the last log line checked.
    m_server->setStanding(kStartPath, StandInServer::Reply::silent());
    auto window = makeWindow();
    select(window.get(), QStringLiteral("Acme"));

    // The queued answer is used only by whatever box appears. Rows without the reconnect question
    // dismiss their only box with it.
    if (reconnect)
        m_answerer->clickButton(QStringLiteral("Reconnect"));
    else
        m_answerer->reject();
    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);

    const ModalAnswerer::Seen box = m_answerer->last();
    QCOMPARE(box.kind, QStringLiteral("warning"));
    QCOMPARE(box.title, title);
    QVERIFY2((box.text + box.informativeText).contains(words), qPrintable(box.text + box.informativeText));
    // Only the refused-grant box offers Reconnect, with the failure words in its informative text.
    const bool offered = title == QLatin1String("Token Refresh Failed");
    if (offered) {
        QCOMPARE(box.text, QStringLiteral("Unable to refresh your QuickBooks access token automatically."));
        QCOMPARE(box.informativeText,
                 QStringLiteral("Error: %1\n\nWould you like to reconnect Acme to QuickBooks?").arg(words));
        QCOMPARE(box.buttons, (QStringList{QStringLiteral("Reconnect"), QStringLiteral("Cancel")}));
    } else {
        QVERIFY(!box.buttons.contains(QStringLiteral("Reconnect")));
    }
    // The renewal's line says why, with its cause, without the token.
    const QStringList renewalLines =
        activity(window.get()).filter(QRegularExpression(QStringLiteral("^Renewal for Acme")));
    QCOMPARE(renewalLines.size(), 1);
    // The renewal's line ends with the same words, and the log file holds no raw refresh token.
    QVERIFY2(renewalLines.first().endsWith(words), qPrintable(renewalLines.first()));
    QVERIFY(!logFileLines(window->logFilePath()).join(u'\n').contains(QLatin1String("a-fake-refresh")));

    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    QCOMPARE(label->text(), status);
    QCOMPARE(window->statusBar()->currentMessage(), status);
    // Without Reconnect, no sign-in starts and no start request goes out.
    if (!offered || !reconnect) {
        QVERIFY(!window->findChild<tooling::BrokerOAuthManager *>());
        QCOMPARE(m_server->requests(kStartPath).size(), 0);
        return;
    }
    // Reconnect creates the broker manager at once. The start request that follows is for Acme
    // with the "qbo" provider.
    QVERIFY(window->findChild<tooling::BrokerOAuthManager *>());
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kStartPath).size(), 1, 10000);
    const QJsonObject start = m_server->requests(kStartPath).first().json();
    QCOMPARE(start.value(QStringLiteral("provider")).toString(), QStringLiteral("qbo"));
    QCOMPARE(start.value(QStringLiteral("profile")).toString(), QStringLiteral("Acme"));
    QCOMPARE(activity(window.get()).last(), QStringLiteral("Contacting OAuth broker..."));
}

void tst_QuickBooksWindow::listFollowsTheStoreAndKeepsTheChoice()
{
    // A set with only a realm is enough for a client to be listed. No tokens are needed.
    ServiceCredential qbo;
    qbo.realmId = QStringLiteral("fake-realm");
    m_temp->seed(QStringLiteral("Beta"), {{QStringLiteral("qbo"), qbo}});
    m_temp->seed(QStringLiteral("Gamma"), {{QStringLiteral("qbo"), qbo}});
    auto window = makeWindow();
    auto *list = window->findChild<QComboBox *>(QStringLiteral("clientList"));
    // Index 1 is Gamma in the list "Beta", "Gamma".
    list->setCurrentIndex(1);

    // Another program connects an account: it shows up at once, the choice stays.
    {
        CredentialStore other;
        other.setWatchInterval(0);
        QString error;
        QVERIFY2(other.loadFromFile(m_temp->store()->databasePath(), &error), qPrintable(error));
        QVERIFY2(other.mergeServices(QStringLiteral("Alpha"), {{QStringLiteral("qbo"), qbo}}, &error),
                 qPrintable(error));
    }
    // The other program's change reaches the window within a second. Alpha sorts first, so the
    // indexes shift while Gamma stays chosen.
    QTRY_COMPARE_WITH_TIMEOUT(list->count(), 3, 1000);
    QCOMPARE(list->itemText(0), QStringLiteral("Alpha"));
    QCOMPARE(list->currentText(), QStringLiteral("Gamma"));

    // So does this program's own write, and a removed choice falls back to the first.
    m_temp->seed(QStringLiteral("Delta"), {{QStringLiteral("qbo"), qbo}});
    // The program's own write keeps Gamma chosen as well.
    QCOMPARE(list->currentText(), QStringLiteral("Gamma"));
    QString error;
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Gamma"), &error), qPrintable(error));
    // Removing the chosen Gamma falls back to the first entry, Alpha.
    QCOMPARE(list->currentText(), QStringLiteral("Alpha"));
}

void tst_QuickBooksWindow::enterTestsTheClientShown_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("typed");  // into the filter, before Enter
    QTest::addColumn<QString>("tested"); // empty: none, since none is shown

    // Examples: "r" still matches Charlie. "av" matches only Bravo. "acm" matches both twins and
    // keeps the chosen acme. "zz" matches nothing.
    QTest::addRow("the choice, still shown")
        << QStringLiteral("Charlie") << QStringLiteral("r") << QStringLiteral("Charlie");
    QTest::addRow("the choice filtered out: the first shown")
        << QStringLiteral("Charlie") << QStringLiteral("av") << QStringLiteral("Bravo");
    QTest::addRow("of two twins, the one shown")
        << QStringLiteral("acme") << QStringLiteral("acm") << QStringLiteral("acme");
    QTest::addRow("nothing shown") << QStringLiteral("Bravo") << QStringLiteral("zz") << QString();
}

// Enter in the filter tests the client the list shows chosen once the
// filter has done its work, and none when it shows none.
void tst_QuickBooksWindow::enterTestsTheClientShown()
{
    QFETCH(QString, chosen);
    QFETCH(QString, typed);
    QFETCH(QString, tested);

    // Without a realm the test stops at once, naming the client it tested.
    for (const QString &name :
         {QStringLiteral("Acme"), QStringLiteral("acme"), QStringLiteral("Bravo"), QStringLiteral("Charlie")})
        m_temp->seed(name, {{QStringLiteral("qbo"), qboSet(name, QString())}});
    auto window = makeWindow();
    // All four clients are listed, so select() only sets the choice.
    select(window.get(), chosen);
    auto *list = window->findChild<QComboBox *>(QStringLiteral("clientList"));
    auto *filter = window->findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    QTest::keyClicks(filter, typed);
    // After filtering, the list's current text is what Enter will test. It is empty when nothing
    // matches.
    QCOMPARE(list->currentText(), tested);

    QTest::keyClick(filter, Qt::Key_Return);
    // Enter runs one check synchronously: exactly one box.
    QCOMPARE(m_answerer->count(), 1);
    if (tested.isEmpty()) {
        // With nothing shown, the box explains the filter and quotes what was typed.
        QCOMPARE(m_answerer->last().text,
                 QStringLiteral("No client matches the filter \"zz\". Change or clear the "
                                "filter to choose a client."));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("No client matches the filter"));
    } else {
        QVERIFY2(m_answerer->last().text.startsWith(
                     QStringLiteral("QuickBooks credentials for %1 are incomplete").arg(tested)),
                 qPrintable(m_answerer->last().text));
    }
}

void tst_QuickBooksWindow::signInIsCheckedWithQuickBooks_data()
{
    QTest::addColumn<QString>("client");      // the client signed in
    QTest::addColumn<QString>("storedRealm"); // the client's stored realm; empty: no "qbo" set
    QTest::addColumn<bool>("heldByBeta");     // another client already holds the new realm
    QTest::addColumn<bool>("tokenAccepted");  // QuickBooks takes the new token
    QTest::addColumn<QString>("answer");      // the button for the company question; empty: not asked
    QTest::addColumn<QString>("title");       // the last box
    QTest::addColumn<QString>("realmInFile"); // the client's realm afterwards

    const QString acme = QStringLiteral("Acme");
    // A new connection where QuickBooks refuses the token: the sign-in is still saved with
    // realm-42, and a warning says the company check failed.
    QTest::addRow("new connection, QuickBooks refuses the token")
        << acme << QString() << false << false << QString() << QStringLiteral("Company Check Failed")
        << QStringLiteral("realm-42");
    // Acme is stored with realm-old and signs in to realm-42, so the company question appears.
    // Cancel keeps realm-old.
    QTest::addRow("reconnect to another company: kept")
        << acme << QStringLiteral("realm-old") << false << true << QStringLiteral("Cancel")
        << QStringLiteral("Different QuickBooks Company") << QStringLiteral("realm-old");
    QTest::addRow("reconnect to another company: saved")
        << acme << QStringLiteral("realm-old") << false << true << QStringLiteral("Save for Acme")
        << QStringLiteral("Connection Successful") << QStringLiteral("realm-42");
    // Beta already holds realm-42. The question names Beta, and saving for Acme leaves Beta's
    // realm as it is.
    QTest::addRow("company already another client's")
        << acme << QString() << true << true << QStringLiteral("Save for Acme")
        << QStringLiteral("Connection Successful") << QStringLiteral("realm-42");
    // "&&" is how a button shows "&"; a lone one would mark a shortcut and vanish.
    QTest::addRow("a name with an ampersand") << QStringLiteral("Chen & Chen Architects") << QStringLiteral("realm-old")
                                              << false << true << QStringLiteral("Save for Chen && Chen Architects")
                                              << QStringLiteral("Connection Successful") << QStringLiteral("realm-42");
    // Signing in again to the stored realm asks nothing.
    QTest::addRow("reconnect to the same company: not asked")
        << acme << QStringLiteral("realm-42") << false << true << QString() << QStringLiteral("Connection Successful")
        << QStringLiteral("realm-42");
}

void tst_QuickBooksWindow::signInIsCheckedWithQuickBooks()
{
    QFETCH(QString, client);
    QFETCH(QString, storedRealm);
    QFETCH(bool, heldByBeta);
    QFETCH(bool, tokenAccepted);
    QFETCH(QString, answer);
    QFETCH(QString, title);
    QFETCH(QString, realmInFile);

    // Acme always has an unrelated set that must survive. It gets a "qbo" set only when a stored
    // realm is given.
    QMap<QString, ServiceCredential> acme{{QStringLiteral("xero"), otherSet(QStringLiteral("x"))}};
    if (!storedRealm.isEmpty())
        acme.insert(QStringLiteral("qbo"), qboSet(QStringLiteral("a"), storedRealm));
    m_temp->seed(client, acme);
    if (heldByBeta)
        m_temp->seed(QStringLiteral("Beta"),
                     {{QStringLiteral("qbo"), qboSet(QStringLiteral("b"), QStringLiteral("realm-42"))}});
    // Removing the token init accepted makes the company check fail.
    if (!tokenAccepted)
        m_services->acceptedTokens.remove(QStringLiteral("fake-access-777"));
    m_server->enqueue(
        kStartPath,
        StandInServer::Reply::json(
            200,
            QJsonObject{
                {QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc")},
                {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens()));

    auto window = makeWindow();
    m_answerer->enterText(client);
    if (!answer.isEmpty())
        m_answerer->clickButton(answer);
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // Boxes: the name input plus the final box. The company question adds one more only when a
    // save is chosen, because Cancel ends on the question itself. So "Save for Acme" gives 3 and
    // "Cancel" gives 2.
    const int boxes = answer.isEmpty() ? 2 : (answer == QLatin1String("Cancel") ? 2 : 3);
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), boxes, 10000);
    // A short extra wait shows that no further box came.
    QTest::qWait(100);
    QCOMPARE(m_answerer->count(), boxes);

    // QuickBooks was asked with the new token for the new company, before anything was said.
    const QList<StandInServer::Request> asked = m_server->requests("/v3/company/realm-42/companyinfo/realm-42");
    // Exactly one company request, carrying the new access token as a Bearer header.
    QCOMPARE(asked.size(), 1);
    QCOMPARE(asked.first().header("Authorization"), QByteArray("Bearer fake-access-777"));

    const ModalAnswerer::Seen last = m_answerer->last();
    if (!answer.isEmpty()) {
        // Both companies named as QuickBooks names them, or by realm ID where no name is known.
        const ModalAnswerer::Seen question = m_answerer->seen().at(1);
        QCOMPARE(question.title, QStringLiteral("Different QuickBooks Company"));
        QVERIFY2(question.text.contains(QStringLiteral("\"Stand-in Bakery Ltd\" (realm ID realm-42)")),
                 qPrintable(question.text));
        if (heldByBeta)
            QVERIFY2(question.text.contains(QStringLiteral("is already connected to Beta")), qPrintable(question.text));
        else
            QVERIFY2(question.text.contains(client
                                            + QStringLiteral(" is stored with the company with realm ID "
                                                             "realm-old")),
                     qPrintable(question.text));
        // In the Cancel row the offered save button still names Acme.
        const QString save = answer == QLatin1String("Cancel") ? QStringLiteral("Save for Acme") : answer;
        QCOMPARE(question.buttons, (QStringList{save, QStringLiteral("Cancel")}));
    }
    QCOMPARE(last.title, title);
    // A failed check is a warning that states the sign-in is saved, and no box may use success
    // words.
    if (title == QLatin1String("Company Check Failed")) {
        QCOMPARE(last.kind, QStringLiteral("warning"));
        QVERIFY2(last.text.startsWith(QStringLiteral("The sign-in for Acme is saved (realm ID realm-42), but asking "
                                                     "QuickBooks for the company failed (failed): ")),
                 qPrintable(last.text));
        QCOMPARE(window->statusBar()->currentMessage(),
                 QStringLiteral("Sign-in for Acme saved; company check: failed"));
        for (const ModalAnswerer::Seen &box : m_answerer->seen())
            QVERIFY(!kSuccessWords.match(box.title + box.text).hasMatch());
    }
    const QList<ClientProfile> file = m_temp->fileContent();
    // Each client's realm in the file is what the row expects, the xero set is untouched and Beta
    // keeps realm-42.
    for (const ClientProfile &stored : file) {
        if (stored.name == client) {
            QCOMPARE(stored.services.value(QStringLiteral("qbo")).realmId, realmInFile);
            QCOMPARE(stored.services.value(QStringLiteral("xero")), otherSet(QStringLiteral("x")));
        }
        if (stored.name == QLatin1String("Beta"))
            QCOMPARE(stored.services.value(QStringLiteral("qbo")).realmId, QStringLiteral("realm-42"));
    }
    // Cancel keeps the stored company, and both the log and the status bar say the sign-in was not
    // saved.
    if (answer == QLatin1String("Cancel")) {
        QCOMPARE(activity(window.get()).last(),
                 QStringLiteral("Sign-in for Acme not saved: the stored company is kept"));
        QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Sign-in for Acme not saved"));
    }
}

void tst_QuickBooksWindow::cancelStopsWaitingButKeepsTheRenewal_data()
{
    QTest::addColumn<bool>("escape"); // stopped with Escape rather than the button
    QTest::addRow("Cancel") << false;
    QTest::addRow("Escape") << true;
}

void tst_QuickBooksWindow::cancelStopsWaitingButKeepsTheRenewal()
{
    QFETCH(bool, escape);

    // The stored token is refused; the renewal the test sends takes a while.
    const ServiceCredential stored = qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"));
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), stored}});
    StandInServer::Reply renewed =
        StandInServer::Reply::json(200,
                                   {{QStringLiteral("access_token"), QStringLiteral("fake-renewed-access")},
                                    {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-refresh")},
                                    {QStringLiteral("expires_in"), 3600}});
    // A 2.5 s delay keeps the renewal outstanding long enough for the wait indicator to count a
    // second and for the test to cancel.
    renewed.delayMs = 2500;
    m_server->enqueue(kRefreshPath, renewed);
    m_services->acceptedTokens.insert(QStringLiteral("fake-renewed-access"));

    auto window = makeWindow();
    select(window.get(), QStringLiteral("Acme"));
    auto *wait = window->findChild<QWidget *>(QStringLiteral("waitIndicator"));
    // The wait indicator stays hidden until the test starts.
    QVERIFY(wait && wait->isHidden());
    window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // The stored token is refused, so the test sends a renewal, and this waits until it has gone
    // out.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kRefreshPath).size(), 1, 10000);

    // The wait names its client and counts the time.
    QVERIFY(!wait->isHidden());
    auto *waitLabel = wait->findChild<QLabel *>(QStringLiteral("waitLabel"));
    QVERIFY2(waitLabel->text().contains(QStringLiteral("Acme")), qPrintable(waitLabel->text()));
    // The wait label counts the seconds that have passed.
    QTRY_VERIFY_WITH_TIMEOUT(waitLabel->text().endsWith(QStringLiteral("waiting 1 s")), 3000);

    if (escape) {
        // Wherever the keyboard is in the window.
        QApplication::setActiveWindow(window.get());
        QVERIFY(QTest::qWaitForWindowActive(window.get()));
        auto *filter = window->findChild<QLineEdit *>(QStringLiteral("clientFilter"));
        filter->setFocus();
        QTest::keyClick(filter, Qt::Key_Escape);
    } else {
        wait->findChild<QPushButton *>(QStringLiteral("cancelWaitButton"))->click();
    }
    // Cancelling hides the wait at once and logs the cancellation.
    QVERIFY(wait->isHidden());
    const QString cancelled = QStringLiteral("Connection test for Acme cancelled");
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), cancelled);
    QCOMPARE(activity(window.get()).last(), cancelled);

    // The renewal already sent still stores what it brings, and the test ends quietly.
    QTRY_COMPARE_WITH_TIMEOUT(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo")).accessToken,
                              QStringLiteral("fake-renewed-access"), 10000);
    // The renewal's new refresh token is stored as well.
    QCOMPARE(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo")).refreshToken,
             QStringLiteral("fake-renewed-refresh"));
    // The cancelled test keeps running in the background and logs that it ended ok.
    QTRY_VERIFY_WITH_TIMEOUT(
        !activity(window.get()).filter(QStringLiteral("Cancelled connection test for Acme ended: ok")).isEmpty(),
        10000);
    QTest::qWait(700);
    QCOMPARE(m_answerer->count(), 0);
    // Two company requests: the refused first try and the retry with the renewed token. No box
    // appears.
    QCOMPARE(m_server->requests("/v3/company/realm-acme/companyinfo/realm-acme").size(), 2);
    QCOMPARE(window->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), cancelled);
}

void tst_QuickBooksWindow::renewalLeftEndsInTheLogOnly_data()
{
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<QString>("logged"); // how the renewal's line begins

    StandInServer::Reply renewed =
        StandInServer::Reply::json(200,
                                   {{QStringLiteral("access_token"), QStringLiteral("fake-renewed-access")},
                                    {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-refresh")},
                                    {QStringLiteral("expires_in"), 3600}});
    // A 1.5 s delay leaves time to stop waiting before the answer arrives.
    renewed.delayMs = 1500;
    QTest::addRow("renewed") << renewed << QStringLiteral("Renewal for Acme succeeded");
    StandInServer::Reply refused =
        StandInServer::Reply::json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
    refused.delayMs = 1500;
    QTest::addRow("refused") << refused << QStringLiteral("Renewal for Acme failed (needs reconnect)");
}

// The operator stopped waiting for File → Refresh Access Token: the answer
// that lands later is stored and logged, and starts no test and no box.
void tst_QuickBooksWindow::renewalLeftEndsInTheLogOnly()
{
    QFETCH(StandInServer::Reply, reply);
    QFETCH(QString, logged);

    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
    m_services->acceptedTokens.insert(QStringLiteral("fake-renewed-access"));
    m_server->enqueue(kRefreshPath, reply);
    auto window = makeWindow();
    select(window.get(), QStringLiteral("Acme"));
    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kRefreshPath).size(), 1, 10000);

    auto *wait = window->findChild<QWidget *>(QStringLiteral("waitIndicator"));
    wait->findChild<QPushButton *>(QStringLiteral("cancelWaitButton"))->click();
    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    const QString stopped =
        QStringLiteral("Stopped waiting for the renewal for Acme; its answer is still stored when it comes");
    // The label says the answer will still be stored when it comes.
    QCOMPARE(label->text(), stopped);

    // The spy starts after waiting is stopped, so any request it sees comes from a test started by
    // the late answer.
    QSignalSpy requests(m_server, &StandInServer::requestReceived);
    QTRY_VERIFY_WITH_TIMEOUT(!activity(window.get()).filter(logged).isEmpty(), 10000);
    // A test after a renewal would start within half a second.
    QVERIFY(!requests.wait(1500));
    // The late answer opens no box and leaves the label and hidden wait as they were.
    QCOMPARE(m_answerer->count(), 0);
    QCOMPARE(label->text(), stopped);
    QVERIFY(wait->isHidden());
    // The renewal's line reaches the log file too.
    QVERIFY(!logFileLines(window->logFilePath()).filter(logged).isEmpty());
}

// A screen reader reads the status line by what it says, as it changes.
void tst_QuickBooksWindow::statusIsReadByItsWords()
{
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QString())}});
    auto window = makeWindow();
    auto *label = window->findChild<QLabel *>(QStringLiteral("statusLabel"));
    // The accessible interface of the status label, which is what a screen reader reads.
    QAccessibleInterface *status = QAccessible::queryAccessibleInterface(label);
    QVERIFY(status);
    QCOMPARE(status->text(QAccessible::Name), QStringLiteral("Ready"));

    // Accepts the incomplete-credentials warning.
    m_answerer->accept();
    window->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // The name follows the label text at once, and the description identifies the label as the
    // status.
    QCOMPARE(label->text(), QStringLiteral("Incomplete credentials: no realm ID"));
    QCOMPARE(status->text(QAccessible::Name), label->text());
    QCOMPARE(status->text(QAccessible::Description), QStringLiteral("Status"));
}

// File → Refresh Access Token shows its wait; closing meanwhile would drop
// the new tokens the service has already issued for the stored refresh
// token, so the window stays until the answer is stored, then goes quietly.
void tst_QuickBooksWindow::closingWaitsForARenewalsAnswer()
{
    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("qbo"), qboSet(QStringLiteral("a"), QStringLiteral("realm-acme"))}});
    StandInServer::Reply renewed =
        StandInServer::Reply::json(200,
                                   {{QStringLiteral("access_token"), QStringLiteral("fake-renewed-access")},
                                    {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-refresh")},
                                    {QStringLiteral("expires_in"), 3600}});
    // A 1.5 s delay keeps the renewal outstanding while the window is asked to close.
    renewed.delayMs = 1500;
    m_server->enqueue(kRefreshPath, renewed);

    auto window = makeWindow();
    window->show();
    select(window.get(), QStringLiteral("Acme"));
    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kRefreshPath).size(), 1, 10000);
    auto *wait = window->findChild<QWidget *>(QStringLiteral("waitIndicator"));
    auto *waitLabel = wait->findChild<QLabel *>(QStringLiteral("waitLabel"));
    QVERIFY2(!wait->isHidden() && waitLabel->text().startsWith(QStringLiteral("Renewing the access token of Acme")),
             qPrintable(waitLabel->text()));

    // close() returns false while the renewal is out. The window stays visible, says it will close
    // once the answer is stored, and hides its cancel button.
    QVERIFY(!window->close());
    QVERIFY(window->isVisible());
    QVERIFY2(waitLabel->text().startsWith(QStringLiteral("Closing once the renewal's answer is stored")),
             qPrintable(waitLabel->text()));
    QVERIFY(wait->findChild<QPushButton *>(QStringLiteral("cancelWaitButton"))->isHidden());

    // The window hides itself once the answer arrives, and the new refresh token is already in the
    // file.
    QTRY_VERIFY_WITH_TIMEOUT(!window->isVisible(), 10000);
    QCOMPARE(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo")).refreshToken,
             QStringLiteral("fake-renewed-refresh"));
    QTest::qWait(700); // no test of the connection follows, and no box
    QCOMPARE(m_answerer->count(), 0);
    // No company request: a renewal from the menu that ends in closing starts no test.
    QCOMPARE(m_server->requests("/v3/company/realm-acme/companyinfo/realm-acme").size(), 0);
}

QTEST_MAIN(tst_QuickBooksWindow)

#include "tst_quickbookswindow.moc"
