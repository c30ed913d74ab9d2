/*
 * Tests DeputyWindow, the Deputy connection diagnostics window, against a fresh TemporaryStore and
 * local HTTP servers from ServiceStandIns. ModalAnswerer records every modal box the window raises
 * and answers it as scripted. init gives each test function, and each data row, its own store, and
 * cleanup drops it. SignInStage and SlowRenewalStage, like asksDeputy itself, publish the servers'
 * addresses in TALLYFORGE_ENDPOINTS before a window is built and unset it when they go away. Most
 * tests click the panel's test button or an action, wait for the boxes, then compare box texts,
 * the panel's status label, the status bar and the requests each server path received. The last
 * two tests run the built rosterprobe program as a separate process.
 */
#include "rosterprobe/deputywindow.h"
#include "skills/store/credentialstore.h"
#include "tests/support/browserstub.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tests/support/servicestandins.h"
#include "tests/support/testenvironment.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/signinlinkdialog.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStatusBar>
#include <QTest>
#include <QTimer>

#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;
using tooling::ConnectionTestWidget;

// Needed so StandInServer::Reply can be a QTest data column and be read back with QFETCH.
Q_DECLARE_METATYPE(StandInServer::Reply)

namespace {
// A client name holding HTML, used to show that boxes and labels print names literally; every box
// is also checked for Qt::PlainText.
const QString kMarkupName =
    QStringLiteral("<b style=\"color:red\">ACCOUNT SUSPENDED</b> <a href=\"https://x.test\">Pay now</a>");
// Paths on the broker and Deputy servers; the tests count the requests each one received and read
// their JSON bodies.
const QByteArray kMePath = "/api/v1/me";
const QByteArray kRefreshPath = "/v1/broker/v1/token/refresh";
const QByteArray kStartPath = "/v1/broker/v1/auth/start";
// The poll path ends in the flow id that the scripted start replies name in their poll_url.
const QByteArray kPollPath = "/v1/broker/v1/auth/poll/flow-1";

// Words that claim a check succeeded; none may appear where it did not.
const QRegularExpression kSuccessWords(QStringLiteral("verified|success|look good|passed"),
                                       QRegularExpression::CaseInsensitiveOption);

// All secrets are obviously fake.
ServiceCredential deputySet(const QString &endpoint)
{
    // Every field is filled, so a set compared with == against a reread one shows whether any
    // field changed. Callers pass an empty endpoint to make the set incomplete.
    ServiceCredential set;
    set.clientId = QStringLiteral("dep-app-id");
    set.clientSecret = QStringLiteral("fake-dep-app-secret");
    set.accessToken = QStringLiteral("fake-dep-access");
    set.refreshToken = QStringLiteral("fake-dep-refresh");
    set.expiresAt = QStringLiteral("2001-02-03T04:05:06Z");
    set.region = QStringLiteral("au");
    set.endpoint = endpoint;
    return set;
}
} // namespace

/* What a Deputy sign-in runs against: the broker and Deputy stand-ins, named
 * to the programs through TALLYFORGE_ENDPOINTS, and the browser stand-in for
 * http pages; all of it goes with the object. */
class SignInStage
{
public:
    // Unsets the variable so that tests run after this one do not inherit this stage's server
    // addresses.
    ~SignInStage() { qunsetenv("TALLYFORGE_ENDPOINTS"); }
    // Returns false, without touching the environment, when the servers cannot start; callers wrap
    // it in QVERIFY.
    bool start()
    {
        if (!services.start())
            return false;
        qputenv("TALLYFORGE_ENDPOINTS", services.endpoints().toUtf8());
        return true;
    }
    /*! The broker's answer once the operator has signed in. */
    static QJsonObject signedIn()
    {
        // Carries no "endpoint" key; tests that need the broker to name the endpoint insert it
        // themselves.
        return QJsonObject{{QStringLiteral("status"), QStringLiteral("complete")},
                           {QStringLiteral("access_token"), QStringLiteral("fake-new-dep-access")},
                           {QStringLiteral("refresh_token"), QStringLiteral("fake-new-dep-refresh")},
                           {QStringLiteral("expires_at"), QStringLiteral("2031-01-02T03:04:05Z")}};
    }

    // The servers and the browser are destroyed along with the stage, after the environment
    // variable is cleared.
    ServiceStandIns services;
    // Records each URL the window asks to open; the sign-in tests compare BrowserStub::opened with
    // the auth_url they scripted.
    BrowserStub browser;
};

/* Acme's Deputy set, whose stored token Deputy refuses, and a broker that
 * renews it only after a while; the endpoints go with the object. */
class SlowRenewalStage
{
public:
    ~SlowRenewalStage() { qunsetenv("TALLYFORGE_ENDPOINTS"); }
    // The seeded access token is never added to acceptedTokens, so Deputy refuses it and the
    // window sends a renewal, which answers only after answerAfterMs. Example: with 2500 the
    // renewal stays out long enough to cancel the wait, or to try closing the window, while it is
    // pending.
    bool start(TemporaryStore *temp, int answerAfterMs)
    {
        if (!services.start())
            return false;
        qputenv("TALLYFORGE_ENDPOINTS", services.endpoints().toUtf8());
        temp->seed(QStringLiteral("Acme"), {{QStringLiteral("deputy"), deputySet(services.deputyEndpoint())}});
        StandInServer::Reply renewed =
            StandInServer::Reply::json(200,
                                       {{QStringLiteral("access_token"), QStringLiteral("fake-renewed-dep-access")},
                                        {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-dep-refresh")},
                                        {QStringLiteral("expires_in"), 3600}});
        // The delay is set on the reply itself, so the renewal request reaches the server at once
        // but its answer is held back.
        renewed.delayMs = answerAfterMs;
        services.server().enqueue(kRefreshPath, renewed);
        // Makes the renewed token acceptable, so a second question to Deputy after the renewal
        // succeeds.
        services.acceptedTokens.insert(QStringLiteral("fake-renewed-dep-access"));
        return true;
    }

    ServiceStandIns services;
};

class tst_DeputyWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void buildsAroundTheTestPanel();
    void checksForADeputySet_data();
    void checksForADeputySet();
    void asksDeputy_data();
    void asksDeputy();
    void reconnectsThroughBrokerSignIn();
    void signInEndsInOneStatus_data();
    void signInEndsInOneStatus();
    void waitingReconnectShowsLinkOrCancels_data();
    void waitingReconnectShowsLinkOrCancels();
    void clientGoneBeforeTheCheck();
    void connectsAClientWithoutACompleteSet_data();
    void connectsAClientWithoutACompleteSet();
    void cancelStopsWaitingButKeepsTheRenewal();
    void closingWaitsForARenewalsAnswer();
    void opensOverAStoreThatDidNotLoad();
    void commandLine();
    void opensTheProgramRelativeFileByDefault_data();
    void opensTheProgramRelativeFileByDefault();

private:
    // Seeds a client whose sets are all empty, one per key; keys are stored exactly as given,
    // capitals included.
    void addClient(const QString &name, const QStringList &serviceKeys);
    // Lets the event loop run until a timer started now after \a msec has fired.

    std::unique_ptr<TemporaryStore> m_temp;
};

// QTest calls init before each test function and before each data row, so no row sees another
// row's clients.
void tst_DeputyWindow::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    // Stops the test with the store's own error text when the temporary database could not be
    // opened.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_DeputyWindow::cleanup()
{
    // Destroys the temporary store; nothing may still use it after this.
    m_temp.reset();
}

void tst_DeputyWindow::addClient(const QString &name, const QStringList &serviceKeys)
{
    QMap<QString, ServiceCredential> services;
    for (const QString &key : serviceKeys)
        services.insert(key, ServiceCredential()); // every field empty
    m_temp->seed(name, services);
}

void tst_DeputyWindow::buildsAroundTheTestPanel()
{
    // The store is empty here, which is the case the first status text covers.
    DeputyWindow window(m_temp->store());
    QCOMPARE(window.windowTitle(), QStringLiteral("Deputy Connection Diagnostics"));
    // The accessible name joins the program name and the title with an em dash (U+2014).
    QCOMPARE(window.accessibleName(), QStringLiteral("rosterprobe \u2014 Deputy Connection Diagnostics"));
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    QVERIFY(panel);
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("promptLabel"))->text(),
             QStringLiteral("Select a client to test the Deputy connection."));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
    // An empty store: the panel says how to add a client.
    auto *status = panel->findChild<QLabel *>(QStringLiteral("statusLabel"));
    // The hint names the database path twice, once for each setup program.
    QCOMPARE(status->text(),
             QStringLiteral("No clients in %1. Add one to this file with: setupwizard -c %1 (or, in a "
                            "terminal: setupconsole -c %1).")
                 .arg(m_temp->store()->databasePath()));
    // The window is not rebuilt, so the label changes only because the window follows the store
    // after a client is added.
    addClient(QStringLiteral("Acme"), {QStringLiteral("deputy")});
    QCOMPARE(status->text(), QStringLiteral("Waiting for test"));
}

// Each row picks one of the clients seeded in checksForADeputySet and gives the single box and
// status texts that follow.
void tst_DeputyWindow::checksForADeputySet_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("statusBar");

    const QString notChecked = QStringLiteral("Deputy connection for %1 not checked");
    // Acme has a "deputy" set with every field empty: a set exists, so the missing endpoint is
    // reported.
    QTest::addRow("deputy set with empty fields")
        << QStringLiteral("Acme") << QStringLiteral("warning") << QStringLiteral("Connection not checked")
        << QStringLiteral("No Deputy endpoint is stored for Acme") << notChecked.arg(QStringLiteral("Acme"));
    QTest::addRow("only qbo and xero") << QStringLiteral("Ledger Co") << QStringLiteral("warning")
                                       << QStringLiteral("Credentials missing")
                                       << QStringLiteral("No Deputy credentials stored for Ledger Co.")
                                       << QStringLiteral("No Deputy credentials stored for Ledger Co");
    // Capital's set is stored under "Deputy" with a capital D and counts as no Deputy set, so the
    // service key is matched case-sensitively.
    QTest::addRow("set under Deputy") << QStringLiteral("Capital") << QStringLiteral("warning")
                                      << QStringLiteral("Credentials missing")
                                      << QStringLiteral("No Deputy credentials stored for Capital.")
                                      << QStringLiteral("No Deputy credentials stored for Capital");
    // Names differing only in case are different clients: the check must not
    // answer for "Acme" when "acme" was chosen.
    QTest::addRow("case twin without deputy")
        << QStringLiteral("acme") << QStringLiteral("warning") << QStringLiteral("Credentials missing")
        << QStringLiteral("No Deputy credentials stored for acme.")
        << QStringLiteral("No Deputy credentials stored for acme");
    // A name from the shared database is shown as written, never rendered.
    const QString markup = kMarkupName;
    // The markup client also has an empty "deputy" set, so it takes the endpoint branch with the
    // name printed raw in both texts.
    QTest::addRow("name with markup") << markup << QStringLiteral("warning") << QStringLiteral("Connection not checked")
                                      << QStringLiteral("No Deputy endpoint is stored for %1").arg(markup)
                                      << notChecked.arg(markup);
}

void tst_DeputyWindow::checksForADeputySet()
{
    QFETCH(QString, chosen);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, statusBar);

    // All five clients are seeded in every row, so each row also shows that the check does not mix
    // up neighbouring clients.
    addClient(QStringLiteral("Acme"), {QStringLiteral("deputy")});
    addClient(QStringLiteral("acme"), {QStringLiteral("xero")});
    addClient(QStringLiteral("Ledger Co"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    addClient(QStringLiteral("Capital"), {QStringLiteral("Deputy")});
    addClient(kMarkupName, {QStringLiteral("deputy")});

    DeputyWindow window(m_temp->store());
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *clients = panel->findChild<QComboBox *>(QStringLiteral("clientList"));
    // Both flags matter: a case-insensitive match would find "Acme" first for "acme". If no row
    // matched, findText gives -1 and the next QCOMPARE fails.
    clients->setCurrentIndex(clients->findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive));
    QCOMPARE(clients->currentText(), chosen);

    // The answerer must exist before the click; count is read right after click() with no waiting,
    // so the box is shown during the click.
    ModalAnswerer answerer;
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, kind);
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().text, text);
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    // Each of these clients lacks what a test needs: the box offers the
    // sign-in, and only starts it when asked (OK closes it).
    QVERIFY(answerer.last().buttons.contains(QStringLiteral("Connect to Deputy")));
    // Two buttons: the sign-in offer and the one that closes the box.
    QCOMPARE(answerer.last().buttons.size(), 2);
    QCOMPARE(window.statusBar()->currentMessage(), statusBar);
    // The panel ends on the same outcome as the status bar, not on the request.
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), statusBar);
}

void tst_DeputyWindow::asksDeputy_data()
{
    // "@standin" is swapped for the address of the local Deputy server in asksDeputy.
    QTest::addColumn<QString>("endpoint");     // "@standin": the stand-in's own address
    QTest::addColumn<bool>("loopbackAllowed"); // the test setting that lets a loopback endpoint through
    QTest::addColumn<bool>("tokenAccepted");
    QTest::addColumn<bool>("renewable");                // the broker renews the stored refresh token
    QTest::addColumn<StandInServer::Reply>("scripted"); // Deputy's first answer; status 0: its own
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text"); // the box's text starts with this
    QTest::addColumn<int>("meRequests");
    QTest::addColumn<int>("renewals");
    QTest::addColumn<StandInServer::Reply>("renewal"); // the broker's answer to the renewal; status 0: its own

    // Status 0 marks "no scripted reply": asksDeputy enqueues only replies with a non-zero status,
    // and otherwise the servers answer by themselves.
    const StandInServer::Reply own{0, {}, {}, 0, false, false, {}};
    const QString standin = QStringLiteral("@standin");
    const QString ok =
        QStringLiteral("Deputy accepted the stored token of Acme; it belongs to the user Jamie Stand-in.");
    // Accepted token: one question to Deputy, no renewal, and the success box names the user
    // Deputy reports.
    QTest::addRow("ok: the user Deputy names")
        << standin << true << true << false << own << QStringLiteral("Connection verified") << ok << 1 << 0 << own;
    // Refused token with a live refresh token: one renewal, then Deputy is asked again with the
    // new token, so meRequests is 2.
    QTest::addRow("expired token: renewed, asked again")
        << standin << true << false << true << own << QStringLiteral("Connection verified") << ok << 2 << 1 << own;
    // Refused token whose refresh token is not the live one: the renewal fails and the reconnect
    // offer follows.
    QTest::addRow("renewal refused: the reconnect offer")
        << standin << true << false << false << own << QStringLiteral("Reconnect to Deputy")
        << QStringLiteral("Deputy refused the stored token and its renewal failed") << 1 << 1 << own;
    // A scripted 403 from Deputy is reported as refused access; the renewable flag is never
    // reached because the token was not rejected as expired.
    QTest::addRow("403") << standin << true << true << true
                         << StandInServer::Reply::json(
                                403,
                                {{QStringLiteral("error"),
                                  QJsonObject{{QStringLiteral("code"), 403},
                                              {QStringLiteral("message"), QStringLiteral("Access denied")}}}})
                         << QStringLiteral("Connection test failed") << QStringLiteral("Deputy refused access (403)")
                         << 1 << 0 << own;
    // Deputy down or busy: try later, no sign-in offered.
    QTest::addRow("500") << standin << true << true << true << StandInServer::Reply::raw(500, "Internal Server Error")
                         << QStringLiteral("Deputy unreachable")
                         << QStringLiteral("Deputy answered 500: Internal Server Error. Try again later.") << 1 << 0
                         << own;
    // A server that never answers runs into the 300 ms timeout set in asksDeputy, which is the
    // figure the text quotes.
    QTest::addRow("silent server: a time-out")
        << standin << true << true << true << StandInServer::Reply::silent() << QStringLiteral("Deputy unreachable")
        << QStringLiteral("Deputy could not be reached: The server did not answer within 300 ms. Try again later.") << 1
        << 0 << own;
    // The renewal went out and no answer came: the token may have rotated.
    QTest::addRow("renewal: the broker does not answer")
        << standin << true << false << true << own << QStringLiteral("Deputy unreachable")
        << QStringLiteral("Deputy refused the stored token and its renewal failed (answer lost): The broker for "
                          "Deputy did not answer in time after the request went out (The server did not answer "
                          "within 300 ms): the refresh token may have been renewed and the stored one replaced. "
                          "Try again later.")
        << 1 << 1 << StandInServer::Reply::silent();
    // A 401 from the broker is reported as refused app credentials, quoting the error value from
    // the reply body.
    QTest::addRow("renewal: the broker refuses the API key")
        << standin << true << false << true << own << QStringLiteral("App credentials refused")
        << QStringLiteral("Deputy refused the stored token and its renewal failed (app credentials refused): The "
                          "broker for Deputy refused the API key (HTTP 401): key_revoked")
        << 1 << 1 << StandInServer::Reply::json(401, {{QStringLiteral("error"), QStringLiteral("key_revoked")}});
    // Other people can write the endpoint into the shared database.
    QTest::addRow("loopback endpoint without the test setting")
        << standin << false << true << true << own << QStringLiteral("Connection test failed")
        << QStringLiteral("The stored Deputy endpoint http://127.0.0.1:") << 0 << 0 << own;
    // The host merely contains deputy.com and does not end under it, so it is refused with zero
    // requests.
    QTest::addRow("look-alike host") << QStringLiteral("https://acme.deputy.com.example.net") << true << true << true
                                     << own << QStringLiteral("Connection test failed")
                                     << QStringLiteral(
                                            "The stored Deputy endpoint https://acme.deputy.com.example.net is not "
                                            "an https address under deputy.com; no token was sent to it")
                                     << 0 << 0 << own;
    // Right domain but plain http: still refused before any request.
    QTest::addRow("plain http under deputy.com")
        << QStringLiteral("http://acme.na.deputy.com") << true << true << true << own
        << QStringLiteral("Connection test failed")
        << QStringLiteral("The stored Deputy endpoint http://acme.na.deputy.com is not") << 0 << 0 << own;
}

void tst_DeputyWindow::asksDeputy()
{
    QFETCH(QString, endpoint);
    QFETCH(bool, loopbackAllowed);
    QFETCH(bool, tokenAccepted);
    QFETCH(bool, renewable);
    QFETCH(StandInServer::Reply, scripted);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(int, meRequests);
    QFETCH(int, renewals);
    QFETCH(StandInServer::Reply, renewal);

    ServiceStandIns services;
    QVERIFY(services.start());
    QString endpoints = services.endpoints();
    // Dropping this part of the endpoints string turns off the allowance that lets a loopback
    // Deputy endpoint through.
    if (!loopbackAllowed)
        endpoints.remove(QStringLiteral(";deputy-loopback=1"));
    qputenv("TALLYFORGE_ENDPOINTS", endpoints.toUtf8());
    // The guard also runs when a QVERIFY or QCOMPARE returns early, so a failing row does not
    // leave the variable set.
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });

    const ServiceCredential stored =
        deputySet(endpoint == QLatin1String("@standin") ? services.deputyEndpoint() : endpoint);
    QString error;
    QVERIFY2(m_temp->store()->addOrUpdateClient(
                 ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("deputy"), stored}}}, &error),
             qPrintable(error));
    if (tokenAccepted)
        services.acceptedTokens.insert(stored.accessToken);
    // The broker renews only the refresh token set in liveRefreshToken, so any other value makes
    // the renewal fail.
    services.liveRefreshToken = renewable ? stored.refreshToken : QStringLiteral("fake-someone-elses-refresh");
    if (scripted.status != 0)
        services.server().enqueue(kMePath, scripted);
    if (renewal.status != 0)
        services.server().enqueue(kRefreshPath, renewal);

    DeputyWindow window(m_temp->store());
    // The broker URL is the server's base URL plus "/v1/broker", taken from the environment set
    // above.
    QCOMPARE(window.brokerUrl(), services.server().baseUrl() + QStringLiteral("/v1/broker"));
    // 300 ms keeps the timeout rows short and matches the "within 300 ms" texts in the data.
    window.setRequestTimeout(300);
    // Records every status bar message, so the last one can be compared with the panel and all of
    // them scanned for success words.
    QSignalSpy messages(window.statusBar(), &QStatusBar::messageChanged);
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    ModalAnswerer answerer;
    // Declines the first box, so a reconnect offer is refused and no sign-in starts; the Reconnect
    // branch checks that no start request was made.
    answerer.reject();
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // Replies arrive asynchronously; QTRY keeps the event loop running for up to 10 s until the
    // box appears.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 1, 10000);

    const ModalAnswerer::Seen box = answerer.last();
    QCOMPARE(box.title, title);
    QVERIFY2(box.text.startsWith(text), qPrintable(box.text));
    QCOMPARE(box.textFormat, Qt::PlainText);
    // Gives a late reply 300 ms to raise a second box; only one may ever be shown.
    QTest::qWait(300);
    QCOMPARE(answerer.count(), 1);
    // The panel does not keep "Test requested" once the outcome is known.
    QVERIFY(!messages.isEmpty());
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), messages.last().value(0).toString());
    QCOMPARE(services.server().requests(kMePath).size(), meRequests);
    QCOMPARE(services.server().requests(kRefreshPath).size(), renewals);
    if (renewals > 0)
        QCOMPARE(services.server().requests(kRefreshPath).first().json().value(QStringLiteral("provider")).toString(),
                 QStringLiteral("deputy"));
    // When the endpoint was refused, the stored access token must not appear in any request to any
    // server.
    if (meRequests == 0)
        QCOMPARE(services.requestsCarrying(stored.accessToken), 0);
    if (title == QLatin1String("Reconnect to Deputy")) {
        QCOMPARE(box.buttons, (QStringList{QStringLiteral("Reconnect"), QStringLiteral("Cancel")}));
        QCOMPARE(box.informativeText,
                 QStringLiteral("Would you like to reconnect Acme to Deputy? Your browser opens Deputy's sign-in."));
        QCOMPARE(services.server().requests(kStartPath).size(), 0);
    } else {
        // Only a dead grant is offered a sign-in.
        QVERIFY(!box.buttons.contains(QStringLiteral("Reconnect")));
    }

    // Success boxes are of the information kind and skip the scan; every other outcome is checked
    // for words that claim success.
    if (box.kind == QLatin1String("information"))
        return;
    // The lines scanned are the box texts, the final label and every status message sent during
    // the test.
    QStringList shown{box.title, box.text, box.informativeText,
                      panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text()};
    for (const QList<QVariant> &message : std::as_const(messages))
        shown << message.value(0).toString();
    for (const QString &line : std::as_const(shown))
        QVERIFY2(!kSuccessWords.match(line).hasMatch(), qPrintable(line));
}

void tst_DeputyWindow::reconnectsThroughBrokerSignIn()
{
    SignInStage stage;
    QVERIFY(stage.start());
    ServiceStandIns &services = stage.services;

    // The token is refused and its refresh token is no longer the live one.
    const ServiceCredential stored = deputySet(services.deputyEndpoint());
    QString error;
    // The xero set with an empty endpoint is there to show that saving the new Deputy sign-in
    // leaves other sets alone.
    QVERIFY(m_temp->store()->addOrUpdateClient(
        ClientProfile{QStringLiteral("Acme"),
                      {{QStringLiteral("deputy"), stored}, {QStringLiteral("xero"), deputySet(QString())}}},
        &error));
    StandInServer &server = services.server();
    // A loopback http auth_url is what BrowserStub takes, so no real browser opens.
    server.enqueue(kStartPath,
                   StandInServer::Reply::json(
                       200,
                       QJsonObject{{QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc")},
                                   {QStringLiteral("poll_url"),
                                    QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    QJsonObject signedIn = SignInStage::signedIn();
    signedIn.insert(QStringLiteral("endpoint"), services.deputyEndpoint());
    // A standing reply answers every poll, unlike an enqueued one; here the sign-in is complete at
    // the first poll.
    server.setStanding(kPollPath, StandInServer::Reply::json(200, signedIn));

    DeputyWindow window(m_temp->store());
    // A 10 ms poll interval keeps the sign-in wait short.
    window.setSignInPollInterval(10);
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    ModalAnswerer answerer;
    // Accepts the reconnect offer, which starts the broker sign-in.
    answerer.clickButton(QStringLiteral("Reconnect"));
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // Two boxes: the reconnect offer and the result of the sign-in.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 2, 10000);

    QCOMPARE(answerer.seen().at(0).title, QStringLiteral("Reconnect to Deputy"));
    QCOMPARE(answerer.last().title, QStringLiteral("Reconnected"));
    QCOMPARE(answerer.last().text,
             QStringLiteral("The new Deputy sign-in of Acme is saved. Test the connection to ask Deputy."));
    // The start request must name the provider and the client profile being signed in.
    const QJsonObject start = server.requests(kStartPath).value(0).json();
    QCOMPARE(start.value(QStringLiteral("provider")).toString(), QStringLiteral("deputy"));
    QCOMPARE(start.value(QStringLiteral("profile")).toString(), QStringLiteral("Acme"));
    QCOMPARE(stage.browser.opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9/consent?state=abc"))});

    // Only the tokens, expiry and endpoint changed; the other sets are untouched.
    CredentialStore reread;
    // Reads the database file in a separate CredentialStore, so the check sees what was written to
    // disk.
    QVERIFY(reread.loadFromFile(m_temp->store()->databasePath(), &error));
    // The endpoint the broker named equals the stored one, so only the tokens and the expiry
    // differ from the stored set.
    ServiceCredential expected = stored;
    expected.accessToken = QStringLiteral("fake-new-dep-access");
    expected.refreshToken = QStringLiteral("fake-new-dep-refresh");
    expected.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    const ClientProfile *acme = reread.findClient(QStringLiteral("Acme"));
    QVERIFY(acme);
    QVERIFY(acme->services.value(QStringLiteral("deputy")) == expected);
    QVERIFY(acme->services.value(QStringLiteral("xero")) == deputySet(QString()));

    // The next test asks Deputy with the new token.
    services.acceptedTokens.insert(QStringLiteral("fake-new-dep-access"));
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 3, 10000);
    QCOMPARE(answerer.last().title, QStringLiteral("Connection verified"));
}

void tst_DeputyWindow::signInEndsInOneStatus_data()
{
    QTest::addColumn<bool>("pageGiven");   // the broker names a sign-in page
    QTest::addColumn<bool>("storeCloses"); // the database goes away while the browser is open
    QTest::addColumn<QString>("title");    // the last box
    QTest::addColumn<QString>("status");   // what panel and status bar both end on

    // Each row ends in one title and one status text, shown by both the panel label and the status
    // bar.
    QTest::addRow("saved") << true << false << QStringLiteral("Reconnected")
                           << QStringLiteral("Deputy sign-in for Acme saved");
    QTest::addRow("broker names no page")
        << false << false << QStringLiteral("Sign-in failed") << QStringLiteral("Deputy sign-in failed");
    // Closing the store while the browser is open makes saving the new tokens fail, which must
    // still end in a single status.
    QTest::addRow("not saved") << true << true << QStringLiteral("Save failed")
                               << QStringLiteral("Deputy sign-in for Acme not saved");
}

void tst_DeputyWindow::signInEndsInOneStatus()
{
    QFETCH(bool, pageGiven);
    QFETCH(bool, storeCloses);
    QFETCH(QString, title);
    QFETCH(QString, status);

    SignInStage stage;
    QVERIFY(stage.start());
    ServiceStandIns &services = stage.services;

    // Refused token, stale refresh token: the test ends in the reconnect offer.
    QString error;
    QVERIFY(m_temp->store()->addOrUpdateClient(
        ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("deputy"), deputySet(services.deputyEndpoint())}}},
        &error));
    // Without auth_url the broker names no page to open, and the sign-in fails.
    QJsonObject start{
        {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}};
    if (pageGiven)
        start.insert(QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc"));
    services.server().enqueue(kStartPath, StandInServer::Reply::json(200, start));
    // The stored set already has an endpoint, so the complete reply needs none.
    services.server().setStanding(kPollPath, StandInServer::Reply::json(200, SignInStage::signedIn()));

    DeputyWindow window(m_temp->store());
    window.setSignInPollInterval(10);
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *label = panel->findChild<QLabel *>(QStringLiteral("statusLabel"));
    ModalAnswerer answerer;
    // The database goes away before the new tokens arrive.
    answerer.clickButton(QStringLiteral("Reconnect"), [this, storeCloses] {
        if (storeCloses)
            m_temp->store()->close();
    });
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 2, 10000);

    QCOMPARE(answerer.seen().at(0).title, QStringLiteral("Reconnect to Deputy"));
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(label->text(), status);
    QCOMPARE(window.statusBar()->currentMessage(), status);
}

void tst_DeputyWindow::waitingReconnectShowsLinkOrCancels_data()
{
    QTest::addColumn<bool>("browserOpens");
    QTest::addRow("no browser, signed in") << false;
    QTest::addRow("browser opened, Cancel Sign-in") << true;
}

void tst_DeputyWindow::waitingReconnectShowsLinkOrCancels()
{
    QFETCH(bool, browserOpens);

    SignInStage stage;
    QVERIFY(stage.start());
    ServiceStandIns &services = stage.services;
    // Only "http" has a browser stand-in; the offscreen platform opens no https page.
    const QString authUrl = browserOpens ? QStringLiteral("http://127.0.0.1:9/consent?state=abc")
                                         : QStringLiteral("https://127.0.0.1:9/consent?state=abc");
    if (!browserOpens)
        QTest::ignoreMessage(
            QtWarningMsg,
            qPrintable(
                QStringLiteral("This plugin does not support QPlatformServices::openUrl() for '%1'.").arg(authUrl)));

    const ServiceCredential stored = deputySet(services.deputyEndpoint());
    QString error;
    QVERIFY(m_temp->store()->addOrUpdateClient(
        ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("deputy"), stored}}}, &error));
    StandInServer &server = services.server();
    server.enqueue(kStartPath,
                   StandInServer::Reply::json(
                       200,
                       QJsonObject{{QStringLiteral("auth_url"), authUrl},
                                   {QStringLiteral("poll_url"),
                                    QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    // Polls keep answering "pending", which holds the window in its waiting state until the row
    // changes the reply or cancels.
    server.setStanding(
        kPollPath, StandInServer::Reply::json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")}}));

    DeputyWindow window(m_temp->store());
    window.setSignInPollInterval(10);
    // Shown so that isVisible on the cancel button and on the dialog reflects real visibility.
    window.show();
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *cancelButton = window.findChild<QPushButton *>(QStringLiteral("cancelSignInButton"));
    QVERIFY(cancelButton->isHidden());
    ModalAnswerer answerer;
    answerer.clickButton(QStringLiteral("Reconnect"));
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // At least two polls mean the waiting state has begun and keeps polling.
    QTRY_VERIFY_WITH_TIMEOUT(server.requests(kPollPath).size() >= 2, 10000);

    const QString waiting = browserOpens ? QStringLiteral("Waiting for authorization (check your browser)...")
                                         : QStringLiteral("Waiting for authorization (open the sign-in link shown)...");
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), waiting);
    QCOMPARE(window.statusBar()->currentMessage(), waiting);
    QVERIFY(cancelButton->isVisible());
    // Only the reconnect offer so far; waiting raises no box.
    QCOMPARE(answerer.count(), 1);

    // QPointer becomes null once the dialog is deleted; the last line waits for that.
    QPointer<tooling::SignInLinkDialog> dialog;
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        if (auto *found = qobject_cast<tooling::SignInLinkDialog *>(widget); found && found->isVisible())
            dialog = found;
    }
    // The link dialog appears only when the browser could not open the page.
    QCOMPARE(dialog.isNull(), browserOpens);

    if (!browserOpens) {
        QCOMPARE(dialog->findChild<QLineEdit *>(QStringLiteral("signInLink"))->text(), authUrl);
        dialog->findChild<QPushButton *>(QStringLiteral("copyButton"))->click();
        QCOMPARE(QGuiApplication::clipboard()->text(), authUrl);
        // Switching the standing reply ends the wait at the next poll.
        server.setStanding(kPollPath, StandInServer::Reply::json(200, SignInStage::signedIn()));
        QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 2, 10000);
        QCOMPARE(answerer.last().title, QStringLiteral("Reconnected"));
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
                 QStringLiteral("Deputy sign-in for Acme saved"));
        CredentialStore reread;
        QVERIFY(reread.loadFromFile(m_temp->store()->databasePath(), &error));
        const ClientProfile *acme = reread.findClient(QStringLiteral("Acme"));
        QVERIFY(acme);
        QVERIFY(acme->services.value(QStringLiteral("deputy")).accessToken == QStringLiteral("fake-new-dep-access"));
    } else {
        cancelButton->click();
        QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
                 QStringLiteral("Deputy sign-in for Acme cancelled"));
        QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Deputy sign-in for Acme cancelled"));
        const qsizetype polls = server.requests(kPollPath).size();
        QTest::qWait(200);
        // A poll already sent before the cancel may still arrive; nothing further may follow.
        QVERIFY(server.requests(kPollPath).size() <= polls + 1); // at most the one already out
        QCOMPARE(answerer.count(), 1);                           // no error box
        QCOMPARE(stage.browser.opened, QList<QUrl>{QUrl(authUrl)});
    }
    QVERIFY(cancelButton->isHidden());
    QTRY_VERIFY(dialog.isNull());
}

void tst_DeputyWindow::clientGoneBeforeTheCheck()
{
    DeputyWindow window(m_temp->store());
    ModalAnswerer answerer;
    // Called directly with a name absent from the store, as when a client disappears between being
    // chosen and being tested.
    window.handleConnectionRequest(QStringLiteral("Vanished"), QStringLiteral("Deputy"));

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Client missing"));
    QCOMPARE(answerer.last().text, QStringLiteral("Client Vanished is no longer available."));
    const QString status = QStringLiteral("Client Vanished is no longer available");
    QCOMPARE(window.statusBar()->currentMessage(), status);
    QCOMPARE(window.centralWidget()->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), status);
}

void tst_DeputyWindow::connectsAClientWithoutACompleteSet_data()
{
    // Acme always also holds a xero set, whose fields must stay unchanged.
    QTest::addColumn<bool>("setStored");      // Acme holds a Deputy set with tokens but no endpoint
    QTest::addColumn<bool>("brokerEndpoint"); // the broker's answer names the endpoint
    // Answers are queued in order: "@cancel" declines the endpoint question and "@standin" is
    // replaced by the local Deputy address.
    QTest::addColumn<QStringList>("typed");   // the operator's answers to the endpoint question; "@cancel", "@standin"
    QTest::addColumn<bool>("endpointSaved");
    QTest::addColumn<QString>("title");

    QTest::addRow("no set: the broker names the endpoint")
        << false << true << QStringList() << true << QStringLiteral("Connected");
    // The plain http address is refused and the question is asked again; Acme already had a set,
    // so the result is titled "Reconnected".
    QTest::addRow("no endpoint: the operator gives one, after one refused")
        << true << false << QStringList{QStringLiteral("http://acme.deputy.com"), QStringLiteral("@standin")} << true
        << QStringLiteral("Reconnected");
    // The operator cancels the question, so the tokens are saved without an endpoint and a warning
    // follows.
    QTest::addRow("endpoint not known yet")
        << false << false << QStringList{QStringLiteral("@cancel")} << false << QStringLiteral("Connected");
}

void tst_DeputyWindow::connectsAClientWithoutACompleteSet()
{
    QFETCH(bool, setStored);
    QFETCH(bool, brokerEndpoint);
    QFETCH(QStringList, typed);
    QFETCH(bool, endpointSaved);
    QFETCH(QString, title);

    SignInStage stage;
    QVERIFY(stage.start());
    ServiceStandIns &services = stage.services;
    QMap<QString, ServiceCredential> acme{{QStringLiteral("xero"), deputySet(QString())}};
    if (setStored)
        acme.insert(QStringLiteral("deputy"), deputySet(QString()));
    // Seeding Acme's set with an empty endpoint makes it incomplete while its tokens and app id
    // stay filled.
    m_temp->seed(QStringLiteral("Acme"), acme);
    m_temp->seed(QStringLiteral("Complete"), {{QStringLiteral("deputy"), deputySet(services.deputyEndpoint())}});
    services.server().enqueue(
        kStartPath,
        StandInServer::Reply::json(
            200,
            QJsonObject{
                {QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc")},
                {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}}));
    QJsonObject signedIn = SignInStage::signedIn();
    if (brokerEndpoint)
        signedIn.insert(QStringLiteral("endpoint"), services.deputyEndpoint());
    services.server().setStanding(kPollPath, StandInServer::Reply::json(200, signedIn));

    DeputyWindow window(m_temp->store());
    window.setSignInPollInterval(10);
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *clients = panel->findChild<QComboBox *>(QStringLiteral("clientList"));
    auto *connectAction = window.findChild<QAction *>(QStringLiteral("connectDeputyAction"));
    QVERIFY(connectAction);
    // Every client is listed; the sign-in is offered only where the set is incomplete.
    QCOMPARE(clients->count(), 2);
    clients->setCurrentIndex(clients->findText(QStringLiteral("Complete")));
    // Complete already has a full set, so the connect action is disabled for it.
    QVERIFY(!connectAction->isEnabled());
    clients->setCurrentIndex(clients->findText(QStringLiteral("Acme")));
    QVERIFY(connectAction->isEnabled());

    ModalAnswerer answerer;
    // Each answer is queued before the action fires; the answerer uses them in order for each box
    // it sees.
    for (const QString &answer : std::as_const(typed)) {
        if (answer == QLatin1String("@cancel"))
            answerer.reject();
        else
            answerer.enterText(answer == QLatin1String("@standin") ? services.deputyEndpoint() : answer);
    }
    connectAction->trigger();
    // One input box per typed answer, plus the final result box.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), int(typed.size()) + 1, 10000);

    for (int i = 0; i < typed.size(); ++i)
        QCOMPARE(answerer.seen().at(i).kind, QStringLiteral("input"));
    // The second question opens by saying why the first address was refused.
    if (typed.size() > 1)
        QVERIFY2(answerer.seen().at(1).text.startsWith(
                     QStringLiteral("http://acme.deputy.com is not an https address under deputy.com.")),
                 qPrintable(answerer.seen().at(1).text));
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().kind, endpointSaved ? QStringLiteral("information") : QStringLiteral("warning"));
    const QJsonObject start = services.server().requests(kStartPath).value(0).json();
    QCOMPARE(start.value(QStringLiteral("provider")).toString(), QStringLiteral("deputy"));
    QCOMPARE(start.value(QStringLiteral("profile")).toString(), QStringLiteral("Acme"));

    // The set is created or completed; the client's other set stays as stored.
    const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("deputy"));
    QCOMPARE(saved.accessToken, QStringLiteral("fake-new-dep-access"));
    QCOMPARE(saved.refreshToken, QStringLiteral("fake-new-dep-refresh"));
    QCOMPARE(saved.endpoint, endpointSaved ? services.deputyEndpoint() : QString());
    // An app id survives only from an existing set; a set created by the sign-in has none.
    QCOMPARE(saved.clientId, setStored ? QStringLiteral("dep-app-id") : QString());
    QVERIFY(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("xero")) == deputySet(QString()));
    // The action stays enabled while the set still lacks an endpoint.
    QCOMPARE(connectAction->isEnabled(), !endpointSaved);
    if (!endpointSaved)
        return;

    // The connection now tests: Deputy is asked at the endpoint with the new token.
    services.acceptedTokens.insert(QStringLiteral("fake-new-dep-access"));
    // After an endpoint is saved, the regular test reaches Deputy with the new token.
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), int(typed.size()) + 2, 10000);
    QCOMPARE(answerer.last().title, QStringLiteral("Connection verified"));
}

void tst_DeputyWindow::cancelStopsWaitingButKeepsTheRenewal()
{
    SlowRenewalStage stage;
    // 2500 ms leaves time to see the wait indicator count a full second before cancelling.
    QVERIFY(stage.start(m_temp.get(), 2500));
    ServiceStandIns &services = stage.services;

    DeputyWindow window(m_temp->store());
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *wait = window.findChild<QWidget *>(QStringLiteral("waitIndicator"));
    QVERIFY(wait && wait->isHidden());
    ModalAnswerer answerer;
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // The refused token has been seen and the renewal is out, its answer held back.
    QTRY_COMPARE_WITH_TIMEOUT(services.server().requests(kRefreshPath).size(), 1, 10000);

    QVERIFY(!wait->isHidden());
    auto *waitLabel = wait->findChild<QLabel *>(QStringLiteral("waitLabel"));
    QVERIFY2(waitLabel->text().startsWith(QStringLiteral("Testing the Deputy connection of Acme")),
             qPrintable(waitLabel->text()));
    // The label counts the seconds waited; "waiting 1 s" shows that the counter ticks.
    QTRY_VERIFY_WITH_TIMEOUT(waitLabel->text().endsWith(QStringLiteral("waiting 1 s")), 3000);
    wait->findChild<QPushButton *>(QStringLiteral("cancelWaitButton"))->click();
    // Cancelling hides the indicator at once, without waiting for the renewal's answer.
    QVERIFY(wait->isHidden());
    const QString cancelled = QStringLiteral("Deputy connection test for Acme cancelled");
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), cancelled);

    // The renewal already sent still stores what it brings; no box follows.
    QTRY_COMPARE_WITH_TIMEOUT(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("deputy")).accessToken,
                              QStringLiteral("fake-renewed-dep-access"), 10000);
    // Deputy is still asked again with the renewed token, but no box is shown and the label keeps
    // the cancelled status.
    QTRY_COMPARE_WITH_TIMEOUT(services.server().requests(kMePath).size(), 2, 10000);
    QTest::qWait(200);
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(), cancelled);
}

// Closing while a renewal is out would drop the new tokens the service has
// already issued for the stored refresh token: the window stays until the
// answer is stored, and then goes without a box.
void tst_DeputyWindow::closingWaitsForARenewalsAnswer()
{
    SlowRenewalStage stage;
    // 1500 ms keeps the renewal pending while the close is attempted.
    QVERIFY(stage.start(m_temp.get(), 1500));
    ServiceStandIns &services = stage.services;

    DeputyWindow window(m_temp->store());
    window.show();
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    ModalAnswerer answerer;
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QTRY_COMPARE_WITH_TIMEOUT(services.server().requests(kRefreshPath).size(), 1, 10000);

    // close() returns false because the window refuses to close while the renewal is still out.
    QVERIFY(!window.close());
    QVERIFY(window.isVisible());
    auto *wait = window.findChild<QWidget *>(QStringLiteral("waitIndicator"));
    QVERIFY2(wait->findChild<QLabel *>(QStringLiteral("waitLabel"))
                 ->text()
                 .startsWith(QStringLiteral("Closing once the renewal's answer is stored")),
             qPrintable(wait->findChild<QLabel *>(QStringLiteral("waitLabel"))->text()));
    // No cancel is offered while closing, since cancelling would drop the renewal's answer.
    QVERIFY(wait->findChild<QPushButton *>(QStringLiteral("cancelWaitButton"))->isHidden());

    // The window closes by itself once the answer is stored, and the new refresh token is in the
    // file.
    QTRY_VERIFY_WITH_TIMEOUT(!window.isVisible(), 10000);
    QCOMPARE(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("deputy")).refreshToken,
             QStringLiteral("fake-renewed-dep-refresh"));
    QCOMPARE(answerer.count(), 0);
}

// What the operator is told is tooling's (tst_opencredentialstore); the window
// itself must still open over the empty store.
void tst_DeputyWindow::opensOverAStoreThatDidNotLoad()
{
    QString openError;
    // writeGarbage returns the path of a file that is not a loadable database, or an empty string
    // on failure.
    const QString garbage = m_temp->writeGarbage(QStringLiteral("garbage.sqlite"), &openError);
    QVERIFY(!garbage.isEmpty());
    CredentialStore store;
    // A nullptr error pointer is passed because only the failure matters here.
    QVERIFY(!store.loadFromFile(garbage, nullptr));

    DeputyWindow window(&store);
    // The window opens with an empty client list over the store that failed to load.
    QCOMPARE(window.centralWidget()->findChild<QComboBox *>(QStringLiteral("clientList"))->count(), 0);
}

void tst_DeputyWindow::commandLine()
{
    // Runs the built program as a separate process; finished false would mean it did not exit in
    // time.
    const testenv::RunResult version =
        testenv::run(testenv::program(QStringLiteral("rosterprobe")), {QStringLiteral("--version")});
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.out).trimmed(), QStringLiteral("rosterprobe 1.0.0"));

    const testenv::RunResult help =
        testenv::run(testenv::program(QStringLiteral("rosterprobe")), {QStringLiteral("--help")});
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    QVERIFY2(text.contains(QStringLiteral("Deputy connection diagnostic tool")), qPrintable(text));
    // The help text must list the -c option for choosing the credentials file.
    QVERIFY2(text.contains(QStringLiteral("-c, --credentials <file>")), qPrintable(text));
}

void tst_DeputyWindow::opensTheProgramRelativeFileByDefault_data()
{
    // testenv adds the arguments and expectedFile columns that the test function fetches.
    testenv::addDatabaseLocationRows();
}

void tst_DeputyWindow::opensTheProgramRelativeFileByDefault()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedFile);
    // Starts rosterprobe with each row's arguments and checks which database file it opens.
    testenv::checkOpensDatabase(QStringLiteral("rosterprobe"), arguments, expectedFile);
}

// QTEST_MAIN builds a QApplication, since QtWidgets is included, and runs every private slot with
// its data rows.
QTEST_MAIN(tst_DeputyWindow)
#include "tst_deputywindow.moc"
