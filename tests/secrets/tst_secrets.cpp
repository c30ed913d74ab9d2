// Follows recognisable client secrets, tokens and the broker API key through
// every program of the suite and checks that none of them ever shows up where
// a person or a log could read it: window texts (sampled all the time, so
// short-lived ones count too), message boxes, status bar messages, the
// activity log and its file, Qt's message output, and the standard output and
// error of the real programs.
//
// Failures name the place and which secret it was, never the secret's value.

#include "ledgerprobe/quickbookswindow.h"
#include "patrondesk/clientmanagerwindow.h"
#include "rosterprobe/deputywindow.h"
#include "setupwizard/clientinfopage.h"
#include "setupwizard/firstrunwizard.h"
#include "setupwizard/servicecredentialpage.h"
#include "setupwizard/summarypage.h"
#include "skills/store/credentialstore.h"
#include "tests/support/browserstub.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"
#include "tests/support/servicestandins.h"
#include "tests/support/testenvironment.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QAbstractItemView>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QStatusBar>
#include <QSignalBlocker>
#include <QTest>
#include <QTextEdit>
#include <QTimer>
#include <QWizard>
#include <QWizardPage>

#include <algorithm>
#include <functional>
#include <memory>

using skills::CredentialStore;
using skills::ServiceCredential;

namespace {

// Every secret value carries this, and nothing else the test uses does, so a
// value the test forgot to register is still caught.
const QString kMarker = QStringLiteral("SECRET-");

// Pairs a secret's value with the label that failure messages use in its place, so a report can
// say which secret leaked without printing it.
struct Secret
{
    // The only part of a secret that ever appears in a failure message, such as "client secret of
    // Acme/xero".
    QString label;
    // Searched for as a plain substring of every checked text.
    QString value;
};

// A function-local static, so every registration and every check in every test function shares one
// list. initTestCase() fills it once and nothing clears it, so later tests still recognise every
// secret.
QList<Secret> &registry()
{
    static QList<Secret> secrets;
    return secrets;
}

// Registers \a value under \a label and hands the value back, so a secret can be built and
// registered in one expression. Appending does not look for duplicates. The stable sort keeps
// registration order among values of equal length, so the first one registered wins a tie.
QString secret(const QString &label, const QString &value)
{
    registry().append(Secret{label, value});
    // Longest first, so a value that contains another is named as itself.
    std::stable_sort(registry().begin(), registry().end(),
                     [](const Secret &a, const Secret &b) { return a.value.size() > b.value.size(); });
    return value;
}

/*! The label of the secret \a text shows, or an empty text. */
QString secretIn(const QString &text)
{
    // Every registered value contains kMarker, so a text without it cannot show any of them, and
    // the list walk is skipped.
    if (!text.contains(kMarker))
        return QString();
    // The list is ordered longest first, so the first value that matches is the most specific one
    // the text contains.
    for (const Secret &known : std::as_const(registry())) {
        if (text.contains(known.value))
            return known.label;
    }
    // The marker is present but no registered value matches, which still counts as a leak. For
    // example, the status message "SECRET-UNKNOWN" in checkerFindsPlantedSecrets() ends up here.
    return QStringLiteral("unregistered secret");
}

// The stored sets: seven credential sets over three clients, every secret
// field filled with a value of its own.
struct SeededSet
{
    // The client's name, as stored and as the programs list it.
    QString client;
    // The service key the set is stored under.
    QString service;
    // Filled only for the first set; an empty realm makes that set incomplete.
    QString realmId;
};

// A set's position plus one is its number n. seededValue() and the labels both derive from n, so
// reordering the rows changes every seeded value. Acme/xero, for example, is set 2, so its client
// secret is "SECRET-CS-2".
const SeededSet kSeeded[] = {
    {QStringLiteral("Acme"), QStringLiteral("qbo"), QStringLiteral("realm-acme")},
    {QStringLiteral("Acme"), QStringLiteral("xero"), QString()},
    {QStringLiteral("Acme"), QStringLiteral("deputy"), QString()},
    {QStringLiteral("Acme"), QStringLiteral("quickbooks"), QString()},
    // No realm: the connection test reports it incomplete.
    {QStringLiteral("Bravo"), QStringLiteral("qbo"), QString()},
    {QStringLiteral("Bravo"), QStringLiteral("deputy"), QString()},
    {QStringLiteral("Charlie"), QStringLiteral("xero"), QString()},
};

// Builds a seeded secret from the marker, a kind and a set number. ("RT", 3) gives "SECRET-RT-3".
QString seededValue(const char *kind, int n)
{
    // No zero padding, so n stays below 10 here and no value is a prefix of another.
    return kMarker + QString::fromLatin1(kind) + QLatin1Char('-') + QString::number(n);
}

// n is 1-based and must lie between 1 and the row count of kSeeded. The secret fields all get
// values of their own; every other field is a fixed value without the marker.
ServiceCredential seededSet(int n)
{
    const SeededSet &seed = kSeeded[n - 1];
    ServiceCredential set;
    // Not a secret, and it has no marker. Acme/qbo gives "acme-qbo-id", which
    // patrondeskShowsEachClient() looks for by the lowercased name plus a dash.
    set.clientId = QStringLiteral("%1-%2-id").arg(seed.client.toLower(), seed.service);
    set.clientSecret = seededValue("CS", n);
    set.refreshToken = seededValue("RT", n);
    set.accessToken = seededValue("AT", n);
    set.idToken = seededValue("ID", n);
    set.expiresAt = QStringLiteral("2030-01-02T03:04:05Z");
    set.scope = QStringLiteral("accounting");
    set.tokenType = QStringLiteral("Bearer");
    set.region = QStringLiteral("AU");
    set.environment = QStringLiteral("sandbox");
    set.realmId = seed.realmId;
    // Only sets under the "deputy" key get an endpoint, built from the client's lowercased name.
    if (seed.service == QLatin1String("deputy"))
        set.endpoint = QStringLiteral("https://%1.deputy.example").arg(seed.client.toLower());
    return set;
}

// Registers the four secrets of each seeded set under labels such as "refresh token of
// Bravo/deputy". The failure strings expected in checkerFindsPlantedSecrets() depend on this
// wording.
void registerSeededSecrets()
{
    for (int n = 1; n <= int(std::size(kSeeded)); ++n) {
        // The "client/service" part shared by the four labels of set n.
        const QString where = kSeeded[n - 1].client + QLatin1Char('/') + kSeeded[n - 1].service;
        secret(QStringLiteral("client secret of ") + where, seededValue("CS", n));
        secret(QStringLiteral("refresh token of ") + where, seededValue("RT", n));
        secret(QStringLiteral("access token of ") + where, seededValue("AT", n));
        secret(QStringLiteral("id token of ") + where, seededValue("ID", n));
    }
}

// Starts with whatever CredentialStore::apiKeyPrefix() returns and carries the marker, so a leaked
// key is both recognisable and detectable.
QString apiKey()
{
    return CredentialStore::apiKeyPrefix() + kMarker + QStringLiteral("KEY");
}

// Tokens the stand-in broker hands out, per sign-in or renewal.
QString issued(const char *kind, int n)
{
    // The "-NEW-" part keeps these apart from seeded values of the same number. ("AT", 1) gives
    // "SECRET-AT-NEW-1", while the seeded one is "SECRET-AT-1".
    return kMarker + QString::fromLatin1(kind) + QStringLiteral("-NEW-") + QString::number(n);
}

// What the operator types into the setups.
QString typed(const char *kind, const char *program, int n)
{
    // program is "W" for setupwizard or "C" for setupconsole, as initTestCase() labels them.
    // ("CS", "W", 2) gives "SECRET-CS-W2".
    return kMarker + QString::fromLatin1(kind) + QLatin1Char('-') + QString::fromLatin1(program) + QString::number(n);
}

// Every broker path starts with "/v1/broker", the suffix makeLedgerWindow() adds to the server's
// base URL.
const QByteArray kStartPath = "/v1/broker/v1/auth/start";
// Ends in "flow-1", as does the poll address in startReply(), so polls reach the replies scripted
// here.
const QByteArray kPollPath = "/v1/broker/v1/auth/poll/flow-1";
// The renewal path; ledgerprobeRefreshFailure() sends requests to it through the row's answer
// function.
const QByteArray kRefreshPath = "/v1/broker/v1/token/refresh";

// The broker's answer to a sign-in start: a consent address for the browser stub to open, and a
// poll address whose path is kPollPath.
QJsonObject startReply()
{
    return QJsonObject{
        {QStringLiteral("auth_url"), QStringLiteral("http://127.0.0.1:9/consent?state=abc")},
        {QStringLiteral("poll_url"), QStringLiteral("https://broker.example/v1/broker/v1/auth/poll/flow-1")}};
}

/*! A final poll answer for sign-in \a n that hands out its tokens in every
 *  place a careless broker might: the usual members, an id token, a client
 *  secret, a nested session token, and a message quoting the access token. */
QJsonObject signInTokens(int n, bool withRefreshToken = true)
{
    // Every member holding a token carries a registered issued() value. A masked log must
    // therefore hide each one, including the copy quoted inside "message" and the nested session
    // token.
    QJsonObject reply{{QStringLiteral("status"), QStringLiteral("complete")},
                      {QStringLiteral("access_token"), issued("AT", n)},
                      {QStringLiteral("id_token"), issued("ID", n)},
                      {QStringLiteral("client_secret"), issued("CS", n)},
                      {QStringLiteral("expires_at"), QStringLiteral("2031-01-02T03:04:05Z")},
                      {QStringLiteral("realmId"), QStringLiteral("realm-new-%1").arg(n)},
                      {QStringLiteral("endpoint"), QStringLiteral("https://api.example/v3")},
                      {QStringLiteral("message"), QStringLiteral("issued %1 just now").arg(issued("AT", n))},
                      {QStringLiteral("session"), QJsonObject{{QStringLiteral("session_token"), issued("ST", n)}}}};
    // Leaving out the refresh token makes the sign-in incomplete. ledgerprobeConnectNewAccount()
    // then expects an "OAuth Error" box and nothing saved.
    if (withRefreshToken)
        reply.insert(QStringLiteral("refresh_token"), issued("RT", n));
    // The caller decides whether this is queued or standing.
    return reply;
}

// A missing or unreadable file yields an empty array. A log not yet written therefore counts as
// size 0, and slicing from that offset returns the whole file.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    // The whole file is read at once.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Depends on the organization and application names that initTestCase() sets, so it must not be
// called before that.
QString ledgerLogPath()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppDataLocation) + QStringLiteral("/quickbooks_oauth.log");
}

/*! A database as an older release wrote it: the seven-column credentials
 *  table, holding secrets. Opening it adds the missing columns, which changes
 *  the file: the sign that a program has got as far as its store. */
bool writeLegacyDatabase(const QString &path)
{
    // A named connection of its own, so it can be removed afterwards without touching the default
    // connection or any store's connection.
    const QString connection = QStringLiteral("legacy-writer");
    bool ok = false;
    {
        // The handle and query live in an inner scope so they are destroyed before
        // removeDatabase(). Otherwise Qt warns that the connection is still in use, and that
        // warning would pass through screeningMessageHandler().
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
        db.setDatabaseName(path);
        if (db.open()) {
            QSqlQuery query(db);
            // Both tables must be created before any insert. A failure here leaves ok false and
            // skips every insert.
            ok = query.exec(QStringLiteral(
                     "CREATE TABLE credentials ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                     "client_id TEXT, client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
                     "PRIMARY KEY(client_name, service_name))"))
                && query.exec(QStringLiteral("CREATE TABLE api_keys ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                                             "api_key TEXT NOT NULL, created_at INTEGER NOT NULL)"));
            // Stops at the first failed insert, and the function returns false.
            for (int n = 1; ok && n <= int(std::size(kSeeded)); ++n) {
                // The bind order below follows the seven columns of the table as created above.
                query.prepare(QStringLiteral("INSERT INTO credentials VALUES (?, ?, ?, ?, ?, ?, ?)"));
                const ServiceCredential set = seededSet(n);
                for (const QString &value : {kSeeded[n - 1].client, kSeeded[n - 1].service, set.clientId,
                                             set.clientSecret, set.refreshToken, set.region, set.environment})
                    query.addBindValue(value);
                // Each row holds set n's client secret and refresh token, so the legacy file
                // itself holds secrets.
                ok = query.exec();
            }
            if (ok) {
                // The CHECK allows only id 1, so the table holds a single key; created_at is
                // written as 0.
                query.prepare(QStringLiteral("INSERT INTO api_keys VALUES (1, ?, 0)"));
                query.addBindValue(apiKey());
                ok = query.exec();
            }
            db.close();
        }
    }
    // Safe to call only now, once every handle on the connection has gone out of scope.
    QSqlDatabase::removeDatabase(connection);
    // windowedProgramStartUp() gives up if this is false.
    return ok;
}

// Qt's message output of this process, checked like any other output; a
// message holding a secret is kept back instead of being printed.
QtMessageHandler g_previousHandler = nullptr;
// Kept outside the test object because the handler is a free function. cleanup() merges this list
// with m_leaks before the final check.
QStringList g_messageLeaks;

// A message showing any marked value, registered or not, is recorded by label and swallowed. It
// never reaches the previous handler, so the secret is never printed by the test run itself.
void screeningMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString label = secretIn(message);
    if (!label.isEmpty()) {
        g_messageLeaks.append(QStringLiteral("a Qt message shows the %1").arg(label));
        return;
    }
    // Forwarded only when a handler was recorded at installation.
    if (g_previousHandler)
        g_previousHandler(type, context, message);
}

} // namespace

// Qt Test runs the private slots in declaration order. checkerFindsPlantedSecrets() therefore
// proves the checks fire before any program is exercised.
class tst_Secrets : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    // Feeds planted secrets straight into sampleWidget() and a status bar, and expects exact leak
    // reports.
    void checkerFindsPlantedSecrets();

    // Covers the four outcomes of ledgerprobe's connection test.
    void ledgerprobeConnectionTests();
    void ledgerprobeConnectNewAccount_data();
    // Runs the broker sign-in with a complete and with an incomplete token answer.
    void ledgerprobeConnectNewAccount();
    void ledgerprobeRefreshSuccess();
    void ledgerprobeRefreshFailure_data();
    // Runs one data row for each way the broker can refuse a renewal.
    void ledgerprobeRefreshFailure();

    void rosterprobeTestsEachClient();
    void patrondeskShowsEachClient();
    void setupwizardWithTypedSecrets();

    void programOptions_data();
    // Runs each program with --help and --version against the test store.
    void programOptions();
    void windowedProgramStartUp_data();
    // Starts each windowed program on a legacy database and watches its output.
    void windowedProgramStartUp();
    void setupconsoleWithPipedSecrets_data();
    // Pipes operator answers, secrets included, into setupconsole.
    void setupconsoleWithPipedSecrets();

private:
    /*! Records a leak when \a text shows a secret; the test fails in cleanup()
     *  with every place, each naming the secret's label only. */
    void assertNoSecret(const QString &where, const QString &text);
    /*! Every text of every widget that exists right now. */
    void sampleWindows();
    // Checks every text one widget shows, given the widget's type; masked fields are judged by
    // what they display.
    void sampleWidget(QWidget *widget);
    /*! Status bar messages can be replaced before any sample sees them. */
    void watchStatusBar(QStatusBar *bar, const QString &where);

    std::unique_ptr<QuickBooksWindow> makeLedgerWindow();
    // Selects \a client in \a list, even when the store has no "qbo" set for it.
    void select(QComboBox *list, const QString &client);

    // Recreated for each test in init(), so one test's saves never reach another.
    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<ServiceStandIns> m_services;
    // Borrowed from m_services. cleanup() clears it before m_services is destroyed.
    StandInServer *m_server = nullptr; // the stand-ins' server, for scripted broker replies
    std::unique_ptr<BrowserStub> m_browser;
    std::unique_ptr<ModalAnswerer> m_answerer;
    // Runs sampleWindows() every 20 ms while the event loop spins, for example inside QTRY_
    // macros, so a text that is on screen only briefly is still caught.
    QTimer m_sampler;
    // Deduplicated, because the sampler reports the same text over and over.
    QStringList m_leaks;
    // The log file outlives each test, so only what is appended after init() is checked.
    qsizetype m_logSizeBefore = 0;
};

// Registers every value the tests use before the message handler goes in, so the handler
// recognises each one from the start.
void tst_Secrets::initTestCase()
{
    // ledgerprobe's names, so its log file lands where the program keeps it.
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));

    // Registers the seeded sets, the key, then three numbered rounds of broker-issued and typed
    // values.
    registerSeededSecrets();
    secret(QStringLiteral("broker API key"), apiKey());
    // Rounds 1 to 3 cover the sign-ins and renewals that issued() numbers and the three service
    // pages of each setup program.
    for (int n = 1; n <= 3; ++n) {
        const QString which = QStringLiteral(" handed out by the broker (#%1)").arg(n);
        for (const char *kind : {"AT", "RT", "ID", "CS", "ST"})
            secret(QString::fromLatin1(kind) + which, issued(kind, n));
        // "W" and "C" are the program letters that typed() embeds in its values.
        for (const char *program : {"W", "C"}) {
            const QString by = QStringLiteral(" typed into %1 (#%2)")
                                   .arg(QLatin1String(*program == 'W' ? "setupwizard" : "setupconsole"))
                                   .arg(n);
            secret(QStringLiteral("client secret") + by, typed("CS", program, n));
            secret(QStringLiteral("refresh token") + by, typed("RT", program, n));
        }
    }

    // The previous handler is kept, so messages without secrets are still printed and
    // cleanupTestCase() can restore it.
    g_previousHandler = qInstallMessageHandler(screeningMessageHandler);
    m_sampler.setInterval(20);
    connect(&m_sampler, &QTimer::timeout, this, &tst_Secrets::sampleWindows);
}

void tst_Secrets::cleanupTestCase()
{
    // Restores the handler saved in initTestCase().
    qInstallMessageHandler(g_previousHandler);
}

void tst_Secrets::init()
{
    // Both leak lists start empty for each test function.
    m_leaks.clear();
    g_messageLeaks.clear();
    // Measured before anything in this test can write to the log, so cleanup() checks only this
    // test's additions.
    m_logSizeBefore = fileBytes(ledgerLogPath()).size();

    // A fresh store for each test, seeded below with all seven sets and the key.
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    QString error;
    for (int n = 1; n <= int(std::size(kSeeded)); ++n) {
        // Each set is merged under its own client; a failure stops the test with the store's
        // error.
        QVERIFY2(
            m_temp->store()->mergeServices(kSeeded[n - 1].client, {{kSeeded[n - 1].service, seededSet(n)}}, &error),
            qPrintable(error));
    }
    // The same key that writeLegacyDatabase() writes into legacy files.
    QVERIFY2(m_temp->store()->setAPIKey(apiKey(), &error), qPrintable(error));

    m_services = std::make_unique<ServiceStandIns>();
    QVERIFY(m_services->start());
    m_server = &m_services->server();
    // Every service the programs ask is a stand-in here; the token endpoints
    // accept whatever app credentials are typed.
    m_services->acceptedTokens.insert(seededValue("AT", 1));
    // An invalid_grant answer refuses the grant, not the app credentials, so whatever a setup page
    // sends counts as accepted app credentials.
    const StandInServer::Reply acceptsApp =
        StandInServer::Reply::json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
    m_server->setStanding("/connect/token", acceptsApp);
    m_server->setStanding("/oauth2/v1/tokens/bearer", acceptsApp);
    // The programs look for their services through this variable. Processes that QProcess starts
    // with the system environment inherit it too.
    qputenv("TALLYFORGE_ENDPOINTS", m_services->endpoints().toUtf8());
    m_browser = std::make_unique<BrowserStub>();
    m_answerer = std::make_unique<ModalAnswerer>();
    // Started last, so nothing is sampled while the fixture is half built.
    m_sampler.start();
}

// Sampling happens before the fixture is torn down, while the test's widgets may still exist.
void tst_Secrets::cleanup()
{
    // What is on screen at the end, every box the test was shown, and what
    // ledgerprobe added to its log file meanwhile.
    sampleWindows();
    // Stopped before teardown, so no sample runs against widgets that are being destroyed.
    m_sampler.stop();
    if (m_answerer) {
        // The answerer keeps every box it answered, including those closed before the sampler
        // could see them.
        for (const ModalAnswerer::Seen &box : m_answerer->seen()) {
            const QString where = box.kind + QStringLiteral(" box");
            assertNoSecret(where + QStringLiteral(" title"), box.title);
            assertNoSecret(where + QStringLiteral(" text"), box.text);
            assertNoSecret(where + QStringLiteral(" informative text"), box.informativeText);
            assertNoSecret(where + QStringLiteral(" buttons"), box.buttons.join(QLatin1Char(' ')));
        }
    }
    // Only the bytes added since init() are checked.
    assertNoSecret(QStringLiteral("ledgerprobe's log file"),
                   QString::fromUtf8(fileBytes(ledgerLogPath()).mid(m_logSizeBefore)));

    // The answerer and browser stub go first. m_server is cleared before m_services, which owns
    // the server it points to, is destroyed. The store goes last.
    m_answerer.reset();
    m_browser.reset();
    m_server = nullptr;
    m_services.reset();
    qunsetenv("TALLYFORGE_ENDPOINTS");
    m_temp.reset();

    // Reported once, with every place. A QVERIFY2 failure in cleanup() fails the test function
    // that just ran.
    const QStringList leaks = m_leaks + g_messageLeaks;
    m_leaks.clear();
    g_messageLeaks.clear();
    QVERIFY2(leaks.isEmpty(), qPrintable(leaks.join(QLatin1Char('\n'))));
}

// Records at most one leak per place and secret. The 20 ms sampler would otherwise repeat the same
// report many times.
void tst_Secrets::assertNoSecret(const QString &where, const QString &text)
{
    const QString label = secretIn(text);
    if (label.isEmpty())
        return;
    const QString leak = QStringLiteral("%1 shows the %2").arg(where, label);
    if (!m_leaks.contains(leak))
        m_leaks.append(leak);
}

// QApplication::allWidgets() includes hidden widgets and open modal boxes, so a box waiting on the
// answerer is sampled too.
void tst_Secrets::sampleWindows()
{
    const QWidgetList widgets = QApplication::allWidgets();
    for (QWidget *widget : widgets)
        sampleWidget(widget);
}

// Builds a place name from the widget's class, object name and window class, such as `QLabel
// "plantedLabel" in QMainWindow`, which is what checkerFindsPlantedSecrets() expects.
void tst_Secrets::sampleWidget(QWidget *widget)
{
    const QWidget *window = widget->window();
    const QString where = QStringLiteral("%1 \"%2\" in %3")
                              .arg(QString::fromLatin1(widget->metaObject()->className()), widget->objectName(),
                                   QString::fromLatin1(window->metaObject()->className()));
    const auto check = [&](const char *what, const QString &text) {
        assertNoSecret(where + QLatin1Char(' ') + QLatin1String(what), text);
    };

    // These properties exist on every widget, whatever its type.
    check("window title", widget->windowTitle());
    check("tool tip", widget->toolTip());
    check("status tip", widget->statusTip());
    check("what's this", widget->whatsThis());
    check("accessible name", widget->accessibleName());
    check("accessible description", widget->accessibleDescription());
    // The text and tool tip of each action the widget holds.
    const QList<QAction *> actions = widget->actions();
    for (const QAction *action : actions) {
        check("action text", action->text());
        check("action tool tip", action->toolTip());
    }

    if (auto *label = qobject_cast<QLabel *>(widget))
        check("text", label->text());
    if (auto *edit = qobject_cast<QLineEdit *>(widget)) {
        // A masked field may hold a secret; only what it shows counts. Any
        // other field must not hold one at all.
        const bool masked = edit->echoMode() == QLineEdit::Password || edit->echoMode() == QLineEdit::NoEcho;
        check(masked ? "shown text" : "text", masked ? edit->displayText() : edit->text());
        check("placeholder", edit->placeholderText());
    }
    if (auto *edit = qobject_cast<QTextEdit *>(widget))
        check("text", edit->toPlainText());
    if (auto *edit = qobject_cast<QPlainTextEdit *>(widget))
        check("text", edit->toPlainText());
    if (auto *combo = qobject_cast<QComboBox *>(widget)) {
        for (int i = 0; i < combo->count(); ++i)
            check("item", combo->itemText(i));
        check("current text", combo->currentText());
    }
    // Walks the rows and columns directly under the view's root index, checking display text and
    // tool tips.
    if (auto *view = qobject_cast<QAbstractItemView *>(widget); view && view->model()) {
        const QAbstractItemModel *model = view->model();
        for (int row = 0; row < model->rowCount(view->rootIndex()); ++row) {
            for (int column = 0; column < model->columnCount(view->rootIndex()); ++column) {
                const QModelIndex index = model->index(row, column, view->rootIndex());
                check("item", index.data().toString());
                check("item tool tip", index.data(Qt::ToolTipRole).toString());
            }
        }
    }
    if (auto *button = qobject_cast<QAbstractButton *>(widget))
        check("text", button->text());
    if (auto *group = qobject_cast<QGroupBox *>(widget))
        check("title", group->title());
    if (auto *menu = qobject_cast<QMenu *>(widget))
        check("title", menu->title());
    if (auto *bar = qobject_cast<QStatusBar *>(widget))
        check("message", bar->currentMessage());
    // A message box found while it is on screen, in addition to the answerer's record that
    // cleanup() checks.
    if (auto *box = qobject_cast<QMessageBox *>(widget)) {
        check("text", box->text());
        check("informative text", box->informativeText());
        check("detailed text", box->detailedText());
    }
    // The value of a masked input dialog is not checked, matching the rule for masked line edits.
    if (auto *input = qobject_cast<QInputDialog *>(widget)) {
        check("label", input->labelText());
        if (input->textEchoMode() == QLineEdit::Normal)
            check("value", input->textValue());
    }
    if (auto *page = qobject_cast<QWizardPage *>(widget)) {
        check("title", page->title());
        check("subtitle", page->subTitle());
    }
}

// messageChanged fires on every change, so a message replaced before the next sample is still
// checked. The connection goes away with the bar.
void tst_Secrets::watchStatusBar(QStatusBar *bar, const QString &where)
{
    connect(bar, &QStatusBar::messageChanged, this,
            [this, where](const QString &message) { assertNoSecret(where + QStringLiteral(" status bar"), message); });
}

std::unique_ptr<QuickBooksWindow> tst_Secrets::makeLedgerWindow()
{
    // The window works on the test's store, seeded in init().
    auto window = std::make_unique<QuickBooksWindow>(m_temp->store());
    // Adds the "/v1/broker" prefix that kStartPath, kPollPath and kRefreshPath start with.
    window->setBrokerUrl(m_server->baseUrl() + QStringLiteral("/v1/broker"));
    window->setSignInPollInterval(10);
    // Watched before show(), so a message the window posts as it starts up is seen too.
    watchStatusBar(window->statusBar(), QStringLiteral("ledgerprobe"));
    window->show();
    return window;
}

// Plain selection when the client is listed. Otherwise it builds the stale case the comment below
// describes, so the program meets a listed client with no set behind it.
void tst_Secrets::select(QComboBox *list, const QString &client)
{
    if (list->findText(client) >= 0) {
        list->setCurrentIndex(list->findText(client));
        return;
    }
    // A name the store no longer (or never) had a "qbo" set for, as a list
    // gone stale shows it: listed with one, then the store loses it without
    // a word, as between a change and its signal.
    skills::CredentialStore *store = m_temp->store();
    // Remembers the client's profile, if any, so it can be restored exactly afterwards.
    const std::optional<skills::ClientProfile> before = store->clientForListedName(client);
    skills::ClientProfile listed = before.value_or(skills::ClientProfile{client, {}});
    skills::ServiceCredential stale;
    stale.realmId = QStringLiteral("stale-realm");
    // A "qbo" set holding only a realm id and no secrets, just enough for the list to offer the
    // client.
    listed.services.insert(QStringLiteral("qbo"), stale);
    QString error;
    QVERIFY2(store->addOrUpdateClient(listed, &error), qPrintable(error));
    // findText() is expected to find the client only after the store update above.
    list->setCurrentIndex(list->findText(client));
    // The blocker silences the store until the function returns, so the list is not told of the
    // restore. It keeps the entry while the store no longer has the set.
    const QSignalBlocker quiet(store);
    // A client that existed gets its old profile back; a client made up here is removed.
    if (before)
        QVERIFY2(store->addOrUpdateClient(*before, &error), qPrintable(error));
    else
        QVERIFY2(store->removeClient(client, &error), qPrintable(error));
}

void tst_Secrets::checkerFindsPlantedSecrets()
{
    // The checks below are only worth something if they fire: a label, an
    // unmasked field and a status message holding secrets are each found, a
    // masked field is not.
    QMainWindow window;
    window.setObjectName(QStringLiteral("planted"));
    auto *central = new QWidget(&window);
    auto *label = new QLabel(QStringLiteral("token: ") + seededValue("AT", 1), central);
    label->setObjectName(QStringLiteral("plantedLabel"));
    auto *plain = new QLineEdit(seededValue("CS", 2), central);
    plain->setObjectName(QStringLiteral("plainEdit"));
    auto *masked = new QLineEdit(seededValue("CS", 3), central);
    masked->setObjectName(QStringLiteral("maskedEdit"));
    masked->setEchoMode(QLineEdit::Password);
    window.setCentralWidget(central);
    watchStatusBar(window.statusBar(), QStringLiteral("planted"));
    // A marked value that was never registered, so only the marker can catch it.
    window.statusBar()->showMessage(kMarker + QStringLiteral("UNKNOWN"));
    // Called directly rather than through the sampler, so exactly these three widgets are checked.
    sampleWidget(label);
    sampleWidget(plain);
    sampleWidget(masked);

    // The status bar report comes first because messageChanged fired at showMessage(), before any
    // sampling. The masked field is absent because its displayed text is mask characters.
    const QStringList found = m_leaks;
    // Cleared, so cleanup() does not fail the test over these planted leaks.
    m_leaks.clear();
    QCOMPARE(found,
             (QStringList{
                 QStringLiteral("planted status bar shows the unregistered secret"),
                 QStringLiteral("QLabel \"plantedLabel\" in QMainWindow text shows the access token of Acme/qbo"),
                 QStringLiteral("QLineEdit \"plainEdit\" in QMainWindow text shows the client secret of Acme/xero")}));
    window.statusBar()->clearMessage();
}

// Drives the test button once for each case and checks each box's title. cleanup() then checks
// every box's texts.
void tst_Secrets::ledgerprobeConnectionTests()
{
    auto window = makeLedgerWindow();
    auto *list = window->findChild<QComboBox *>(QStringLiteral("clientList"));
    auto *test = window->findChild<QPushButton *>(QStringLiteral("testButton"));
    QCOMPARE(list->count(), 2); // Acme and Bravo hold "qbo" sets

    // Passed, incomplete, client gone, no "qbo" set: every box the test shows.
    for (const QString &client :
         {QStringLiteral("Acme"), QStringLiteral("Bravo"), QStringLiteral("Ghost"), QStringLiteral("Charlie")}) {
        // "Ghost" is not in the store, so the list entry stays while the client is gone. "Charlie"
        // has no "qbo" set, so the stale set is added and then removed. "Bravo" has an empty
        // realm.
        select(list, client);
        test->click();
    }
    // Waits until all four boxes have been answered.
    QTRY_COMPARE(m_answerer->count(), 4);
    // Acme's answer comes from QuickBooks, after the boxes of the local checks.
    QStringList titles;
    QString answered;
    for (const ModalAnswerer::Seen &box : m_answerer->seen()) {
        titles << box.title;
        if (box.title == QLatin1String("Connection Test Successful"))
            answered = box.text;
    }
    // Sorted because the success box arrives later, over the network, than the three local checks.
    titles.sort();
    QCOMPARE(titles,
             (QStringList{QStringLiteral("Client missing"), QStringLiteral("Connection Test Successful"),
                          QStringLiteral("Credentials missing"), QStringLiteral("Incomplete Credentials")}));
    // The success box does name the realm and expiry; only secrets stay out.
    QVERIFY(answered.contains(QLatin1String("realm-acme")));
}

void tst_Secrets::ledgerprobeConnectNewAccount_data()
{
    QTest::addColumn<bool>("complete");
    QTest::addRow("tokens arrive") << true;
    QTest::addRow("refresh token missing") << false;
}

void tst_Secrets::ledgerprobeConnectNewAccount()
{
    // The row chooses whether the final poll answer includes a refresh token.
    QFETCH(bool, complete);

    auto window = makeLedgerWindow();
    // Queued replies are used first, in order: the start reply, a 404 poll, then a pending poll.
    // The standing complete answer serves every poll after that.
    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply()));
    m_server->enqueue(kPollPath, StandInServer::Reply::raw(404, ""));
    m_server->enqueue(
        kPollPath, StandInServer::Reply::json(200, QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")}}));
    m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens(1, complete)));
    // QuickBooks names the company the new token reaches before the sign-in is saved.
    m_services->acceptedTokens.insert(issued("AT", 1));

    // Prepares the answer to the name prompt before the action runs, because the prompt is modal.
    m_answerer->enterText(QStringLiteral("Delta"));
    window->findChild<QAction *>(QStringLiteral("connectAction"))->trigger();
    // Waits up to 10 seconds for the second box the answerer handles.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 2, 10000);
    // The consent address was handed to the browser stub exactly once.
    QCOMPARE(m_browser->opened.size(), 1);

    // The broker's answer is logged, with its secrets masked.
    const QString log = window->findChild<QTextEdit *>(QStringLiteral("activityLog"))->toPlainText();
    QVERIFY(log.contains(QLatin1String("Broker response: {")));
    QVERIFY(log.contains(QLatin1String("\"access_token\":\"***\"")));
    QVERIFY(log.contains(QLatin1String("issued *** just now")));

    // Without a refresh token, nothing is saved under the new name.
    if (!complete) {
        QCOMPARE(m_answerer->last().title, QStringLiteral("OAuth Error"));
        QVERIFY(m_temp->store()->findClient(QStringLiteral("Delta")) == nullptr);
        return;
    }
    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Successful"));
    // Read back from the database file, not from the window's memory.
    const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Delta"), QStringLiteral("qbo"));
    QVERIFY(saved.accessToken == issued("AT", 1));
    QVERIFY(saved.refreshToken == issued("RT", 1));
    // The list now offers the new client; the window shows its name, nothing more.
    QVERIFY(window->findChild<QComboBox *>(QStringLiteral("clientList"))->findText(QStringLiteral("Delta")) >= 0);
}

// A renewal for Acme's stored set that succeeds and is followed by a connection test using the new
// token.
void tst_Secrets::ledgerprobeRefreshSuccess()
{
    m_server->setStanding(kRefreshPath,
                          StandInServer::Reply::json(200,
                                                     QJsonObject{{QStringLiteral("access_token"), issued("AT", 2)},
                                                                 {QStringLiteral("refresh_token"), issued("RT", 2)},
                                                                 {QStringLiteral("id_token"), issued("ID", 2)},
                                                                 {QStringLiteral("expires_in"), 3600}}));
    // Lets the renewed access token pass the connection test that follows storage.
    m_services->acceptedTokens.insert(issued("AT", 2));
    auto window = makeLedgerWindow();
    // Acme has a "qbo" set, so this is a plain selection.
    select(window->findChild<QComboBox *>(QStringLiteral("clientList")), QStringLiteral("Acme"));

    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    // The renewed credential is tested again once stored.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);
    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Test Successful"));

    // Sending the refresh token and the key to the broker is expected; only showing or logging
    // them counts as a leak.
    const QJsonObject sent = m_server->requests(kRefreshPath).value(0).json();
    QVERIFY(sent.value(QStringLiteral("refresh_token")).toString() == seededValue("RT", 1));
    QVERIFY(sent.value(QStringLiteral("api_key")).toString() == apiKey());
    const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo"));
    QVERIFY(saved.accessToken == issued("AT", 2));
    QVERIFY(saved.refreshToken == issued("RT", 2));
}

void tst_Secrets::ledgerprobeRefreshFailure_data()
{
    // How a hostile or broken broker answers a renewal, from what it was sent.
    using Answer = std::function<StandInServer::Reply(const StandInServer::Request &)>;
    // Each row's answer function builds the broker's reply from the request it received, so
    // replies can quote what was sent.
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("reconnect");
    QTest::addColumn<QString>("title"); // which box the refusal's cause leads to

    // An OAuth error whose description quotes the whole request body, refresh token and key
    // included. This is the one row that offers a reconnect.
    QTest::addRow("400 invalid_grant echoing the request") << Answer([](const StandInServer::Request &request) {
        return StandInServer::Reply::json(
            400,
            QJsonObject{{QStringLiteral("error"), QStringLiteral("invalid_grant")},
                        {QStringLiteral("error_description"),
                         QStringLiteral("bad request: ") + QString::fromUtf8(request.body)}});
    }) << true << QStringLiteral("Token Refresh Failed");
    // No OAuth answer at all: the way to the broker failed, no reconnect.
    QTest::addRow("400 page echoing the request") << Answer([](const StandInServer::Request &request) {
        // A non-JSON page echoing the body, treated as the route to the service failing.
        return StandInServer::Reply::raw(400, "bad request: " + request.body);
    }) << false << QStringLiteral("QuickBooks Online Unreachable");
    // Names the sent refresh token and API key inside the error text.
    QTest::addRow("402 error quoting token and key") << Answer([](const StandInServer::Request &request) {
        const QJsonObject sent = request.json();
        return StandInServer::Reply::json(402,
                                          QJsonObject{{QStringLiteral("error"),
                                                       QStringLiteral("token %1 of key %2 has lapsed")
                                                           .arg(sent.value(QStringLiteral("refresh_token")).toString(),
                                                                sent.value(QStringLiteral("api_key")).toString())}});
    }) << false << QStringLiteral("App Credentials Refused");
    QTest::addRow("402 plain echo") << Answer([](const StandInServer::Request &request) {
        return StandInServer::Reply::raw(402, request.body);
    }) << false << QStringLiteral("App Credentials Refused");
    // Quotes Acme/qbo's stored access token, client secret and id token, none of which were sent.
    QTest::addRow("500 quoting the stored set") << Answer([](const StandInServer::Request &) {
        return StandInServer::Reply::raw(500,
                                         QStringLiteral("session %1 / client %2 / id %3")
                                             .arg(seededValue("AT", 1), seededValue("CS", 1), seededValue("ID", 1))
                                             .toUtf8());
    }) << false << QStringLiteral("QuickBooks Online Unreachable");
}

void tst_Secrets::ledgerprobeRefreshFailure()
{
    using Answer = std::function<StandInServer::Reply(const StandInServer::Request &)>;
    QFETCH(Answer, answer);
    QFETCH(bool, reconnect);
    QFETCH(QString, title);

    // The fallback answers every path without a standing or queued reply. It serves the company
    // lookup for the realm in signInTokens(3), hands refresh requests to the row's answer, and
    // returns 404 for anything else.
    m_server->setFallback([answer](const StandInServer::Request &request) {
        if (request.path.endsWith("/companyinfo/realm-new-3")) {
            return StandInServer::Reply::json(
                200,
                QJsonObject{{QStringLiteral("CompanyInfo"),
                             QJsonObject{{QStringLiteral("CompanyName"), QStringLiteral("Acme Holdings")}}}});
        }
        return request.path == kRefreshPath ? answer(request) : StandInServer::Reply::raw(404, "");
    });
    // Standing start and poll replies serve the sign-in that a reconnect starts.
    m_server->setStanding(kStartPath, StandInServer::Reply::json(200, startReply()));
    m_server->setStanding(kPollPath, StandInServer::Reply::json(200, signInTokens(3)));
    auto window = makeLedgerWindow();
    select(window->findChild<QComboBox *>(QStringLiteral("clientList")), QStringLiteral("Acme"));

    // Answers are queued before the action runs, because each box is modal. They are used in the
    // order given: first the refusal box, then the company question.
    if (reconnect) {
        m_answerer->clickButton(QStringLiteral("Reconnect"));
        // The sign-in is for another company than Acme's stored one.
        m_answerer->clickButton(QStringLiteral("Save for Acme"));
    } else
        m_answerer->reject();
    // Starts the renewal that the row's answer refuses.
    window->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 1, 10000);

    // The broker's words still reach the operator, with the secrets masked.
    const ModalAnswerer::Seen question = m_answerer->last();
    // The row's expected title shows how the refusal was classified.
    QCOMPARE(question.title, title);
    if (title == QLatin1String("Token Refresh Failed"))
        QVERIFY(question.informativeText.startsWith(QLatin1String("Error: ")));
    // The refusal's text or informative text must show the mask, proving the broker's words were
    // passed on with secrets hidden.
    QVERIFY2((question.text + question.informativeText).contains(QLatin1String("***")),
             qPrintable(question.text + question.informativeText));

    if (!reconnect)
        return;
    // Three boxes in total: the refusal, the question about the different company, and the success
    // box.
    QTRY_COMPARE_WITH_TIMEOUT(m_answerer->count(), 3, 10000);
    QCOMPARE(m_answerer->seen().at(1).title, QStringLiteral("Different QuickBooks Company"));
    QCOMPARE(m_answerer->last().title, QStringLiteral("Connection Successful"));
    const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo"));
    QVERIFY(saved.accessToken == issued("AT", 3));
    QVERIFY(saved.refreshToken == issued("RT", 3));
}

// Tests every client listed in the roster window. Secrets must stay out of the service list, the
// status bar and every box.
void tst_Secrets::rosterprobeTestsEachClient()
{
    DeputyWindow window(m_temp->store());
    watchStatusBar(window.statusBar(), QStringLiteral("rosterprobe"));
    window.show();
    auto *list = window.findChild<QComboBox *>(QStringLiteral("clientList"));
    // Acme, Bravo and Charlie are all listed, though only the first two have a "deputy" set.
    QCOMPARE(list->count(), 3);
    for (int i = 0; i < list->count(); ++i) {
        list->setCurrentIndex(i);
        // Every service the client has passes through the service list.
        sampleWindows();
        window.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    }
    QTRY_COMPARE(m_answerer->count(), 3);
    // The seeded endpoints are not Deputy's: refused before any token is sent.
    QCOMPARE(m_answerer->seen().at(0).title, QStringLiteral("Connection test failed"));
    QCOMPARE(m_answerer->seen().at(2).title, QStringLiteral("Credentials missing"));
    QCOMPARE(m_server->requestCount(), 0);
}

// Shows each client's details, copies them as JSON and checks the clipboard, then refreshes the
// list.
void tst_Secrets::patrondeskShowsEachClient()
{
    ClientManagerWindow window(m_temp->store());
    watchStatusBar(window.statusBar(), QStringLiteral("patrondesk"));
    window.show();
    auto *list = window.findChild<QAbstractItemView *>(QStringLiteral("clientList"));
    auto *details = window.findChild<QWidget *>(QStringLiteral("detailsView"));
    auto *copyJson = window.findChild<QAction *>(QStringLiteral("copyJsonAction"));
    QCOMPARE(list->model()->rowCount(), 3);
    for (int i = 0; i < list->model()->rowCount(); ++i) {
        list->setCurrentIndex(list->model()->index(i, 0));
        // The details are there, addressing fields only.
        const QList<QLabel *> ids = details->findChildren<QLabel *>(QStringLiteral("clientId"));
        QVERIFY(!ids.isEmpty());
        // The client id label holds the lowercased client name plus a dash, as seededSet() builds
        // it.
        QVERIFY(
            ids.first()->text().contains(list->model()->index(i, 0).data().toString().toLower() + QLatin1Char('-')));
        sampleWindows();
        copyJson->trigger();
        // The clipboard is not a widget, so it is checked directly after each copy.
        assertNoSecret(QStringLiteral("patrondesk's copied JSON"), QGuiApplication::clipboard()->text());
    }
    // A refresh redraws everything from the store, so the new texts are sampled too.
    window.handleRefresh();
    sampleWindows();
    // Neither showing nor refreshing should raise any box.
    QCOMPARE(m_answerer->count(), 0);
}

// Runs the first-run wizard for Acme, replaces each stored set with typed secrets, and tests each
// page.
void tst_Secrets::setupwizardWithTypedSecrets()
{
    FirstRunWizard wizard(m_temp->store());
    wizard.show();
    QVERIFY(QTest::qWaitForWindowExposed(&wizard));
    QTest::keyClicks(wizard.clientPage()->findChild<QLineEdit *>(QStringLiteral("clientNameEdit")),
                     QStringLiteral("Acme"));
    wizard.button(QWizard::NextButton)->click();

    // Page i is filled with the typed values numbered i + 1.
    const QList<ServiceCredentialPage *> pages = wizard.servicePages();
    for (int i = 0; i < pages.size(); ++i) {
        const int n = i + 1;
        ServiceCredentialPage *page = pages.at(i);
        QCOMPARE(wizard.currentPage(), page);
        const auto edit = [page](const char *name) { return page->findChild<QLineEdit *>(QLatin1String(name)); };
        QCOMPARE(edit("clientSecretEdit")->echoMode(), QLineEdit::Password);
        QCOMPARE(edit("refreshTokenEdit")->echoMode(), QLineEdit::Password);

        // Acme's stored sets are shown to be changed; their secrets only as a
        // placeholder, never as text.
        for (const char *hidden : {"clientSecretEdit", "refreshTokenEdit"}) {
            QVERIFY(edit(hidden)->text().isEmpty());
            QCOMPARE(edit(hidden)->placeholderText(), QStringLiteral("stored \u2014 keep"));
        }
        sampleWindows();
        // Cleared before typing, because the fields come pre-filled from Acme's stored sets.
        edit("clientIdEdit")->clear();
        edit("regionEdit")->clear();
        // The seeded Deputy endpoint is shown too, and is not one the page takes.
        if (QLineEdit *endpoint = edit("endpointEdit"))
            endpoint->clear();
        QTest::keyClicks(edit("clientIdEdit"), QStringLiteral("wizard-id-%1").arg(n));
        QTest::keyClicks(edit("clientSecretEdit"), typed("CS", "W", n));
        QTest::keyClicks(edit("refreshTokenEdit"), typed("RT", "W", n));
        QTest::keyClicks(edit("regionEdit"), QStringLiteral("EU"));
        sampleWindows();
        // Counts the boxes before the test click, so the wait below looks for exactly one more.
        const int boxes = m_answerer->count();
        page->findChild<QPushButton *>(QStringLiteral("testButton"))->click();
        QTRY_COMPARE(m_answerer->count(), boxes + 1);
        wizard.button(QWizard::NextButton)->click();
    }
    // The summary names the stored fields the typed sets replace, never a value.
    QCOMPARE(wizard.currentPage(), static_cast<QWizardPage *>(wizard.summaryPage()));
    // The summary page is sampled before Finish saves.
    sampleWindows();
    wizard.button(QWizard::FinishButton)->click();
    QTRY_VERIFY(!wizard.isVisible());
    QCOMPARE(m_answerer->last().title, QStringLiteral("Setup complete"));
    // Three connection test boxes plus "Setup complete".
    QCOMPARE(m_answerer->count(), 4); // three tests, saved

    // Page n's typed values belong to the service key at position n - 1.
    const QStringList keys = {QStringLiteral("quickbooks"), QStringLiteral("xero"), QStringLiteral("deputy")};
    for (int n = 1; n <= 3; ++n) {
        const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Acme"), keys.at(n - 1));
        QVERIFY(saved.clientSecret == typed("CS", "W", n));
        QVERIFY(saved.refreshToken == typed("RT", "W", n));
    }
    // The "qbo" set, which no page edits, keeps its seeded access token.
    QVERIFY(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("qbo")).accessToken == seededValue("AT", 1));
    for (int n = 1; n <= 3; ++n)
        QCOMPARE(m_services->requestsCarrying(typed("RT", "W", n)), 0);
}

void tst_Secrets::programOptions_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QString>("option");
    // All five programs, each with both options.
    for (const char *program : {"ledgerprobe", "rosterprobe", "patrondesk", "setupwizard", "setupconsole"}) {
        for (const char *option : {"--help", "--version"})
            QTest::addRow("%s %s", program, option) << QString::fromLatin1(program) << QString::fromLatin1(option);
    }
}

void tst_Secrets::programOptions()
{
    QFETCH(QString, program);
    QFETCH(QString, option);

    // Runs the program against the seeded database file, so it could read the secrets while
    // printing help or its version.
    const testenv::RunResult result =
        testenv::run(testenv::program(program), {QStringLiteral("-c"), m_temp->store()->databasePath(), option});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    assertNoSecret(program + QStringLiteral(" standard output"), QString::fromUtf8(result.out));
    assertNoSecret(program + QStringLiteral(" standard error"), QString::fromUtf8(result.err));
}

void tst_Secrets::windowedProgramStartUp_data()
{
    QTest::addColumn<QString>("program");
    for (const char *program : {"ledgerprobe", "rosterprobe", "patrondesk", "setupwizard"})
        QTest::addRow("%s", program) << QString::fromLatin1(program);
}

// Starts a windowed program on a legacy database holding secrets and checks its outputs once the
// program has opened the store.
void tst_Secrets::windowedProgramStartUp()
{
    QFETCH(QString, program);

    const QString path = m_temp->filePath(QStringLiteral("legacy.sqlite"));
    // The legacy file is written into the temporary store's directory, so it goes away with the
    // store.
    QVERIFY(writeLegacyDatabase(path));
    // The original bytes, for spotting the change that opening the store makes.
    const QByteArray before = fileBytes(path);

    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // Runs without a display, so the program can start on any test machine.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    process.start(testenv::program(program), {QStringLiteral("-c"), path});
    QVERIFY(process.waitForStarted());
    // The program has opened the file once the store has brought its table up to date.
    QTRY_VERIFY_WITH_TIMEOUT(fileBytes(path) != before || process.state() == QProcess::NotRunning, 30000);
    QCOMPARE(process.state(), QProcess::Running);
    if (program == QLatin1String("ledgerprobe")) {
        // For ledgerprobe, also waits for its start-up log line, so what it writes at start-up is
        // in the log when cleanup() checks it.
        QTRY_VERIFY_WITH_TIMEOUT(fileBytes(ledgerLogPath()).mid(m_logSizeBefore).contains("Broker URL: "), 30000);
    }
    // The program is killed rather than closed; its output is read only after it has stopped.
    process.kill();
    process.waitForFinished();

    assertNoSecret(program + QStringLiteral(" standard output"), QString::fromUtf8(process.readAllStandardOutput()));
    assertNoSecret(program + QStringLiteral(" standard error"), QString::fromUtf8(process.readAllStandardError()));
}

void tst_Secrets::setupconsoleWithPipedSecrets_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<int>("services"); // how many sets were saved for Acme

    // Answers one service's questions: whether to set it up, client id, client secret, refresh
    // token, region, environment, and for the third an empty endpoint line. The final "y" replaces
    // the seeded set.
    const auto set = [](int n) {
        // Deputy (the third) also asks for its endpoint: not known yet.
        return "y\nconsole-id-" + QByteArray::number(n) + '\n' + typed("CS", "C", n).toUtf8() + '\n'
            + typed("RT", "C", n).toUtf8() + "\nAU\nsandbox\n" + (n == 3 ? "\n" : "")
            + "y\n"; // the last: replace the seeded set
    };
    // Three full sets are expected to exit with code 0 and save all three.
    QTest::addRow("three services") << QByteArray("Acme\n" + set(1) + set(2) + set(3)) << 0 << 3;
    // The first set's secret prompt first gets an empty line, then the real secret. The expected
    // result is exit code 0 with only the first service saved.
    QTest::addRow("empty secret asked again") << QByteArray("Acme\ny\nconsole-id-1\n\n" + typed("CS", "C", 1).toUtf8()
                                                            + '\n' + typed("RT", "C", 1).toUtf8() + "\n\n\ny\nn\nn\n")
                                              << 0 << 1;
    // Input that stops partway is expected to give exit code 1 with no set saved, not even the
    // first, fully answered one.
    QTest::addRow("input ends after secrets") << QByteArray("Acme\n" + set(1) + "y\n") << 1 << 0;
}

void tst_Secrets::setupconsoleWithPipedSecrets()
{
    QFETCH(QByteArray, input);
    QFETCH(int, exitCode);
    QFETCH(int, services);

    const testenv::RunResult result =
        testenv::runServing(testenv::program(QStringLiteral("setupconsole")),
                            {QStringLiteral("-c"), m_temp->store()->databasePath()}, input);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, exitCode);
    assertNoSecret(QStringLiteral("setupconsole standard output"), QString::fromUtf8(result.out));
    assertNoSecret(QStringLiteral("setupconsole standard error"), QString::fromUtf8(result.err));

    const QStringList keys = {QStringLiteral("quickbooks"), QStringLiteral("xero"), QStringLiteral("deputy")};
    for (int n = 1; n <= 3; ++n) {
        const ServiceCredential saved = m_temp->storedInFile(QStringLiteral("Acme"), keys.at(n - 1));
        // Services up to the row's count must hold the typed values, and the rest must not.
        const bool entered = n <= services;
        QVERIFY(entered == (saved.clientSecret == typed("CS", "C", n)));
        QVERIFY(entered == (saved.refreshToken == typed("RT", "C", n)));
        QCOMPARE(m_services->requestsCarrying(typed("RT", "C", n)), 0);
    }
}

QTEST_MAIN(tst_Secrets)
#include "tst_secrets.moc"
