#include "setupconsole/consolesetup.h"
#include "skills/checks/appcredentialcheck.h"
#include "skills/store/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/temporarystore.h"
#include "tests/support/servicestandins.h"
#include "tests/support/testenvironment.h"

#include <QDateTime>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QStandardPaths>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSocketNotifier>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <QTextStream>
#include <QTimer>

#include <memory>
#include <vector>

#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

// Reply is used as a QTest data column and fetched with QFETCH, which needs it registered as a
// metatype.
Q_DECLARE_METATYPE(StandInServer::Reply)

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;
using testdata::clientNames;
using testdata::credential;

namespace {

// These texts are compared byte for byte with the program's output, so any change to the program's
// wording must be made here too.
const QByteArray kWelcome = "\nWelcome to the Tallyforge first-run setup.\n";
const QByteArray kNamePrompt = "\nEnter a client display name: ";
const QByteArray kRequired = "This field is required. Please try again.\n";
// The five field prompts in the order they are asked, joined with nothing between them. With piped
// input nothing is echoed, so the prompts follow each other directly when the answers need no
// retry or check.
const QByteArray kFieldPrompts = "  Client ID: "
                                 "  Client Secret: "
                                 "  Refresh Token (optional): "
                                 "  Region (optional): "
                                 "  Environment (production/sandbox/etc.): ";
// Printed when every service question is declined; it differs from the "No credentials were saved"
// text used when a set was entered but then dropped.
const QByteArray kNothingConfigured = "\nNo services were configured. Run the wizard again when you are ready.\n";
const QByteArray kSavedStart = "\nCredentials saved for ";
const QByteArray kXeroTokenPath = "/connect/token";
const QByteArray kIntuitTokenPath = "/oauth2/v1/tokens/bearer";
// Expected alone on stderr, with exit code 1, whenever input ends while a required value is still
// awaited.
const QByteArray kInputEnded = "Input ended before a required value was entered.\n";

QByteArray question(const char *service)
{
    // For example, question("Xero") gives "\nConfigure Xero credentials? [y/N]: ".
    return QByteArray("\nConfigure ") + service + " credentials? [y/N]: ";
}

// The check names the client whose set it asks about.
QByteArray checking(const char *service, const char *client = "Acme")
{
    // Every outcome of a check is printed after this prefix, so accepted(), deputyNotChecked() and
    // the refusal texts in the data rows all start with it.
    return QByteArray("  Checking the ") + service + " client ID and secret for " + client + " ... ";
}

QByteArray accepted(const char *service, const char *client = "Acme")
{
    // The whole check line when the service takes the ID and secret.
    return checking(service, client) + "ok: " + service + " accepted the client ID and secret\n";
}

// Asked only for Deputy, after its five field prompts; end of input here leaves the endpoint
// empty.
const QByteArray kDeputyEndpointPrompt = "  Deputy endpoint (https://<install>.deputy.com; empty if not known yet): ";

QByteArray deputyNotChecked(const char *client = "Acme")
{
    return checking("Deputy", client) + "not checked: Deputy offers no way to check a client ID and secret\n";
}

QByteArray saved(int services, int acceptedByService)
{
    // For example, saved(2, 1) ends "saved for 2 service(s); 1 of them accepted by the service.
    // You can now launch the diagnostic tools.\n".
    return kSavedStart + QByteArray::number(services) + " service(s); " + QByteArray::number(acceptedByService)
        + " of them accepted by the service. You can now launch the diagnostic tools.\n";
}

QByteArray replaceXero(const char *lostFields)
{
    // lostFields is the comma-separated list the program prints, such as "Client ID, Client
    // secret"; the text ends at the y/N prompt.
    return QByteArray("  Acme has a stored Xero set; replacing it loses or changes these stored fields: ") + lostFields
        + ".\n\n  Replace the stored set? [y/N]: ";
}

// Words that claim a check succeeded; none may appear where it did not.
const QRegularExpression kSuccessWords(QStringLiteral("verified|success|look good|passed"),
                                       QRegularExpression::CaseInsensitiveOption);

// What the token endpoints answer a client ID and secret they accept, whatever they are.
StandInServer::Reply acceptsAnyApp()
{
    // A 400 with invalid_grant rejects only the probe refresh token, after the ID and secret got
    // through; the expected outputs show the program treating this reply as an accepted ID and
    // secret.
    return StandInServer::Reply::json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
}

/*! Runs a program on a pseudo-terminal, as an operator at a real terminal
 *  would, and keeps everything the terminal showed. */
class TerminalSession
{
public:
    // If finish() did not reap the child (for example because a check failed early), it is killed
    // and waited for here so no process outlives the test; then the master side is closed.
    ~TerminalSession()
    {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        if (m_master >= 0)
            ::close(m_master);
    }

    // On success m_pid holds the child and m_master the terminal's master side; false when forkpty
    // fails. execve does no PATH search, so program must be a path to the file.
    bool start(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
    {
        // Everything the child needs is prepared before fork(): after it only
        // exec is safe in a process that may have threads.
        QList<QByteArray> argStorage{QFile::encodeName(program)};
        for (const QString &a : arguments)
            argStorage << a.toLocal8Bit();
        QList<QByteArray> envStorage;
        for (const QString &e : environment.toStringList())
            envStorage << e.toLocal8Bit();
        std::vector<char *> argv;
        // argv and envp point into argStorage and envStorage, which must stay alive until exec in
        // the child; in the parent they are dropped when start returns, which is harmless.
        for (QByteArray &a : argStorage)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (QByteArray &e : envStorage)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        // The child's standard input, output and error become the slave side of a new
        // pseudo-terminal. Everything it prints is read from m_master, and everything written
        // there reaches it as typed input.
        m_pid = ::forkpty(&m_master, nullptr, nullptr, nullptr);
        if (m_pid == 0) {
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
        return m_pid > 0;
    }

    /*! Reads what the terminal shows until \a text appears after what was
     *  already waited for; false when the program ends or time runs out first. */
    bool waitFor(const QByteArray &text, int timeoutMs = 60000)
    {
        // The search starts at m_consumed, so text seen once is never matched again. Waiting twice
        // for a prompt the program prints twice needs both copies, e.g. a repeated "  Client
        // Secret: " after a refused blank one.
        const QDeadlineTimer deadline(timeoutMs);
        for (;;) {
            const qsizetype at = m_transcript.indexOf(text, m_consumed);
            if (at >= 0) {
                m_consumed = at + text.size();
                return true;
            }
            // readSome returns false when the program closed the terminal or the deadline passed,
            // and then the text can no longer appear.
            if (!readSome(deadline))
                return false;
        }
    }

    void type(const QByteArray &text)
    {
        // A failed or short write to the master is recorded as a test failure.
        QCOMPARE(::write(m_master, text.constData(), text.size()), ssize_t(text.size()));
    }

    /*! Whether the terminal echoes input now (the program may have left it off). */
    bool echoOn() const
    {
        struct termios attributes;
        // The slave's settings are read through the master. The tests call this after finish() to
        // show the program turned echo back on after hiding the secrets.
        return ::tcgetattr(m_master, &attributes) == 0 && (attributes.c_lflag & ECHO);
    }

    /*! Reads to the end and returns the exit status (-1 if it did not exit normally). */
    int finish(int timeoutMs = 60000)
    {
        const QDeadlineTimer deadline(timeoutMs);
        // Drains until the program closes the terminal or time runs out. Reaping before draining
        // could leave the child blocked writing into a full terminal buffer.
        while (readSome(deadline)) { }
        int status = 0;
        // waitpid blocks without a deadline, so a program that keeps the terminal open past the
        // drain timeout still holds up the test here.
        if (::waitpid(m_pid, &status, 0) != m_pid)
            return -1;
        // Cleared so the destructor does not kill or wait for a process that is already reaped.
        m_pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // Holds every byte the terminal showed, including echoed answers and the terminal's "\r\n"
    // line ends, which the tests match with replace("\n", "\r\n").
    QByteArray transcript() const { return m_transcript; }

private:
    bool readSome(const QDeadlineTimer &deadline)
    {
        pollfd descriptor{m_master, POLLIN, 0};
        if (::poll(&descriptor, 1, 0) <= 0) {
            // Waits in the event loop, so the stand-ins in this process can
            // answer the program meanwhile.
            const qint64 remaining = deadline.remainingTime();
            // Zero means the deadline has passed; the -1 of a forever deadline never occurs with
            // the finite timeouts used here.
            if (remaining == 0)
                return false;
            QSocketNotifier readable(m_master, QSocketNotifier::Read);
            QEventLoop loop;
            QObject::connect(&readable, &QSocketNotifier::activated, &loop, &QEventLoop::quit);
            // Whichever comes first, readable data or the deadline, ends the loop.
            QTimer::singleShot(int(remaining), &loop, &QEventLoop::quit);
            loop.exec();
            // The loop may have ended on the timer, so readiness is checked again before reading.
            if (::poll(&descriptor, 1, 0) <= 0)
                return false;
        }
        char buffer[4096];
        // A single read of at most 4096 bytes; a prompt may arrive split over several reads, which
        // is why waitFor searches the growing transcript in a loop.
        const ssize_t n = ::read(m_master, buffer, sizeof buffer);
        if (n <= 0)
            return false; // EIO once the program has closed the terminal
        m_transcript.append(buffer, n);
        return true;
    }

    // -1 until start() succeeds and again after finish() reaps the child.
    pid_t m_pid = -1;
    int m_master = -1;
    QByteArray m_transcript;
    // Offset in m_transcript just past the last text waitFor matched.
    qsizetype m_consumed = 0;
};

} // namespace

// Each slot tests one behaviour of the program; a slot with a _data partner runs once per data
// row, and init() runs before each run.
class tst_SetupConsole : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void savesEnteredCredentials();
    void mergesIntoExistingClient();
    void replacingStoredSetAsks_data();
    void replacingStoredSetAsks();
    void allNoWritesNothing();
    void blankNameIsAskedAgain();
    void yesNoAnswers_data();
    void yesNoAnswers();
    void endOfInputWhileValueRequired_data();
    void endOfInputWhileValueRequired();
    void endOfInputElsewhereMeansEmptyOrNo();
    void unopenableDatabase();
    void saveFailureLeavesDatabaseUnchanged();
    void emptyOptionMeansDefaultPath_data();
    void emptyOptionMeansDefaultPath();
    void helpAndVersion();
    void concurrentRunsKeepEveryClient();
    void secretsAreNotEchoedOnTerminal();
    void checksTheIdAndSecretWithTheService_data();
    void checksTheIdAndSecretWithTheService();
    void silentServiceTimesOut();
    void ctrlCStopsTheCheck_data();
    void ctrlCStopsTheCheck();
    void checkOnTerminalCountsAndStops();
    void builtInEndpointsWithoutNetwork();
    void takesTheDeputyEndpoint_data();
    void takesTheDeputyEndpoint();
    void tokensStayWithTheirApp_data();
    void tokensStayWithTheirApp();
    void nameOfAStoredTwinAsks_data();
    void nameOfAStoredTwinAsks();

private:
    // The file lies in a db subdirectory of the per-row temporary directory, so every row starts
    // without it unless the test seeds it.
    QString dbPath() const { return m_dir->filePath(QStringLiteral("db/credentials.sqlite")); }
    QProcessEnvironment environment() const;
    testenv::RunResult run(const QByteArray &input, QStringList arguments = {}) const;

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<ServiceStandIns> m_services;
    QString m_endpointsFirst; // items put before the stand-ins', so they win
};

// Built fresh for each child so that changes to m_endpointsFirst or a rebuilt m_services take
// effect.
QProcessEnvironment tst_SetupConsole::environment() const
{
    // The system environment is kept so the program finds what it needs to run. XDG_CONFIG_HOME
    // moves the default credentials path into the temporary directory, as
    // emptyOptionMeansDefaultPath expects.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), m_dir->filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("TALLYFORGE_ENDPOINTS"), m_endpointsFirst + m_services->endpoints());
    return env;
}

testenv::RunResult tst_SetupConsole::run(const QByteArray &input, QStringList arguments) const
{
    // An empty argument list means the usual "--credentials <dbPath>"; tests that need no option
    // pass "--" so this default is not used.
    if (arguments.isEmpty())
        arguments = {QStringLiteral("--credentials"), dbPath()};
    // In the event loop: the stand-ins answer the program from this process.
    return testenv::runServing(testenv::program(QStringLiteral("setupconsole")), arguments, input, 60000,
                               environment());
}

void tst_SetupConsole::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Fails right away, naming the path, when the program has not been built, instead of failing
    // later with a confusing transcript.
    QVERIFY2(QFileInfo(testenv::program(QStringLiteral("setupconsole"))).isExecutable(),
             qPrintable(testenv::program(QStringLiteral("setupconsole"))));
    m_endpointsFirst.clear();
    m_services = std::make_unique<ServiceStandIns>();
    QVERIFY(m_services->start());
    m_services->server().setStanding(kXeroTokenPath, acceptsAnyApp());
    m_services->server().setStanding(kIntuitTokenPath, acceptsAnyApp());
}

void tst_SetupConsole::savesEnteredCredentials()
{
    // Trace: the name is trimmed to "Acme Ltd"; a blank secret is refused once and the padded one
    // stored trimmed; " n " declines Xero; "YES" accepts Deputy. After Deputy's environment there
    // is no answer left for the endpoint, so end of input leaves it empty.
    const QByteArray input = "  Acme Ltd  \n"
                             "y\n"
                             "qb-id\n"
                             "   \n" // a blank secret is asked again
                             " fake-qb-secret \n"
                             "\n\n\n" // optional fields left empty
                             " n \n"
                             "YES\n"
                             "dep-id\n"
                             "fake-dep-secret\n"
                             "fake-dep-refresh\n"
                             " au \n"
                             "sandbox \n";
    const testenv::RunResult result = run(input);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());

    // Only QuickBooks is checked, by the standing reply, so the totals are 2 saved and 1 accepted.
    const QByteArray expected = kWelcome + "Credentials will be stored in " + dbPath().toUtf8() + "\n" + kNamePrompt
        + "New client: Acme Ltd.\n" + question("QuickBooks") + "  Client ID: " + "  Client Secret: " + kRequired
        + "  Client Secret: " + "  Refresh Token (optional): " + "  Region (optional): "
        + "  Environment (production/sandbox/etc.): " + accepted("QuickBooks", "Acme Ltd") + question("Xero")
        + question("Deputy") + kFieldPrompts + kDeputyEndpointPrompt + deputyNotChecked("Acme Ltd") + saved(2, 1);
    QCOMPARE(result.out, expected);
    // One request, to Intuit, with the ID and secret; Deputy is not asked.
    QCOMPARE(m_services->server().requestCount(), 1);
    const StandInServer::Request asked = m_services->server().requests(kIntuitTokenPath).value(0);
    // The ID and secret go as HTTP Basic credentials, base64 of "id:secret" with the secret
    // already trimmed.
    QCOMPARE(asked.header("Authorization"), "Basic " + QByteArray("qb-id:fake-qb-secret").toBase64());
    // The check sends the program's own probe refresh token, never one the operator typed.
    QCOMPARE(asked.formBody().queryItemValue(QStringLiteral("refresh_token")),
             skills::AppCredentialCheck::probeRefreshToken());

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(clients), QStringList{QStringLiteral("Acme Ltd")});
    // services is a QMap, so its keys come sorted: "deputy" before "quickbooks".
    QCOMPARE(clients.at(0).services.keys(), (QStringList{QStringLiteral("deputy"), QStringLiteral("quickbooks")}));
    // credential() fills only the ID and secret, so the comparison also proves the empty optional
    // fields were stored empty.
    const ServiceCredential quickbooks = credential(QStringLiteral("qb-id"), QStringLiteral("fake-qb-secret"));
    QCOMPARE(clients.at(0).services.value(QStringLiteral("quickbooks")), quickbooks);
    ServiceCredential deputy = credential(QStringLiteral("dep-id"), QStringLiteral("fake-dep-secret"));
    deputy.refreshToken = QStringLiteral("fake-dep-refresh");
    deputy.region = QStringLiteral("au");
    deputy.environment = QStringLiteral("sandbox");
    QCOMPARE(clients.at(0).services.value(QStringLiteral("deputy")), deputy);
}

void tst_SetupConsole::mergesIntoExistingClient()
{
    // The stored client holds three sets, one of them under the key "qbo", which the wizard never
    // asks about. A second client, "acme", differs only in letter case, so the test can show that
    // neither is disturbed.
    ClientProfile acme;
    acme.name = QStringLiteral("Acme");
    ServiceCredential qbo = credential(QStringLiteral("qbo-id"), QStringLiteral("fake-qbo-secret"));
    qbo.accessToken = QStringLiteral("fake-access");
    qbo.realmId = QStringLiteral("9130");
    qbo.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    acme.services.insert(QStringLiteral("qbo"), qbo);
    acme.services.insert(QStringLiteral("quickbooks"), credential(QStringLiteral("qb-id"), QStringLiteral("fake-qb")));
    acme.services.insert(QStringLiteral("xero"), credential(QStringLiteral("old-xero"), QStringLiteral("fake-old")));
    ClientProfile lower;
    lower.name = QStringLiteral("acme");
    lower.services.insert(QStringLiteral("xero"), credential(QStringLiteral("other"), QStringLiteral("fake-other")));
    TemporaryStore::seedFile(dbPath(), {acme, lower});

    // The stored Xero set is replaced only once the operator says so.
    const testenv::RunResult result = run("Acme\nn\ny\nnew-xero\nfake-new-secret\n\n\nproduction\ny\nno\n");
    QCOMPARE(result.exitCode, 0);
    // Both stored fields differ from the new ones, so both are listed as lost; only Xero was
    // saved, and it was accepted.
    QVERIFY2(result.out.endsWith(accepted("Xero") + replaceXero("Client ID, Client secret") + question("Deputy")
                                 + saved(1, 1)),
             result.out.constData());

    // Everything except the Xero set must come back exactly as seeded, including the "qbo" set and
    // the other-case client.
    ClientProfile expected = acme;
    ServiceCredential xero = credential(QStringLiteral("new-xero"), QStringLiteral("fake-new-secret"));
    xero.environment = QStringLiteral("production");
    expected.services.insert(QStringLiteral("xero"), xero);
    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(clients), (QStringList{QStringLiteral("Acme"), QStringLiteral("acme")}));
    QCOMPARE(clients.at(0), expected);
    QCOMPARE(clients.at(1), lower);
}

void tst_SetupConsole::replacingStoredSetAsks_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("replaced");
    // The answer, then Deputy declined.
    QTest::addRow("yes") << QByteArray("y\nn\n") << true;
    QTest::addRow("no") << QByteArray("n\nn\n") << false;
    QTest::addRow("end of input") << QByteArray() << false;
}

void tst_SetupConsole::replacingStoredSetAsks()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, replaced);

    ClientProfile acme;
    acme.name = QStringLiteral("Acme");
    ServiceCredential stored = credential(QStringLiteral("xero-id"), QStringLiteral("fake-old"));
    stored.refreshToken = QStringLiteral("fake-stored-refresh");
    stored.region = QStringLiteral("au");
    acme.services.insert(QStringLiteral("xero"), stored);
    TemporaryStore::seedFile(dbPath(), {acme});

    // Same ID, new secret, no region: both would go; the refresh token is
    // the same app's and stays.
    const testenv::RunResult result = run("Acme\nn\ny\nxero-id\nfake-new\n\n\n\n" + answer);
    QCOMPARE(result.exitCode, 0);
    // The empty refresh token is not listed as lost, because for the same ID the stored one is
    // kept.
    QVERIFY2(result.out.contains(accepted("Xero") + replaceXero("Client secret, Region")), result.out.constData());

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clients.size(), 1);
    if (replaced) {
        ServiceCredential written = credential(QStringLiteral("xero-id"), QStringLiteral("fake-new"));
        // The replaced set keeps the stored refresh token but loses the region, which was entered
        // empty.
        written.refreshToken = stored.refreshToken;
        QCOMPARE(clients.at(0).services.value(QStringLiteral("xero")), written);
        return;
    }
    // A kept set leaves the whole client as seeded. Since nothing else was entered, the run ends
    // with "No credentials were saved" rather than kNothingConfigured.
    QCOMPARE(clients.at(0), acme);
    QVERIFY(result.out.contains("  The stored Xero set is kept.\n"));
    QVERIFY(result.out.endsWith("\nNo credentials were saved. Run the setup again when you are ready.\n"));
}

void tst_SetupConsole::allNoWritesNothing()
{
    // An empty store is seeded so a file exists, and its raw bytes are taken; the final comparison
    // shows that declining everything does not even rewrite the file.
    TemporaryStore::seedFile(dbPath(), {});
    const QByteArray before = [this] {
        QFile file(dbPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();
    const testenv::RunResult result = run("Acme\nn\nn\nn\n");
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(result.out.endsWith(question("QuickBooks") + question("Xero") + question("Deputy") + kNothingConfigured),
             result.out.constData());
    QVERIFY(TemporaryStore::fileContent(dbPath()).isEmpty());
    QFile file(dbPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == before);
}

void tst_SetupConsole::blankNameIsAskedAgain()
{
    // A name of spaces only and one of a tab only are each refused with kRequired, then "  Acme  "
    // is taken trimmed. After the QuickBooks fields, Xero and Deputy meet end of input and count
    // as no.
    const testenv::RunResult result = run("   \n\t\n  Acme  \ny\nid\nfake-secret\n\n\n\n");
    QCOMPARE(result.exitCode, 0);
    const QByteArray header = kWelcome + "Credentials will be stored in " + dbPath().toUtf8() + "\n";
    QVERIFY(result.out.startsWith(header + kNamePrompt + kRequired + kNamePrompt + kRequired + kNamePrompt
                                  + "New client: Acme.\n" + question("QuickBooks")));
    QCOMPARE(clientNames(TemporaryStore::fileContent(dbPath())), QStringList{QStringLiteral("Acme")});
}

void tst_SetupConsole::yesNoAnswers_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<bool>("yes");
    // Only an answer that trims to "y" or "yes", in any letter case, counts as yes; prefixes such
    // as "ye" and extra words such as "yes please" are no.
    QTest::addRow("Y") << QByteArray("Y") << true;
    QTest::addRow("YES") << QByteArray("YES") << true;
    QTest::addRow("yes with blanks") << QByteArray("  yes \t") << true;
    QTest::addRow("ye") << QByteArray("ye") << false;
    QTest::addRow("n") << QByteArray("n") << false;
    QTest::addRow("no") << QByteArray("no") << false;
    QTest::addRow("empty") << QByteArray() << false;
    QTest::addRow("yes please") << QByteArray("yes please") << false;
}

void tst_SetupConsole::yesNoAnswers()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, yes);
    // The field answers are supplied only when the answer should count as yes; the closing
    // "n\nn\n" declines Xero and Deputy either way.
    const QByteArray input =
        "Acme\n" + answer + "\n" + (yes ? QByteArray("id\nfake-secret\n\n\n\n") : QByteArray()) + "n\nn\n";
    const testenv::RunResult result = run(input);
    QCOMPARE(result.exitCode, 0);
    // The field prompts appear only when QuickBooks was accepted, which shows how the answer was
    // read.
    QCOMPARE(result.out.contains(kFieldPrompts), yes);
    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    if (yes) {
        QCOMPARE(clientNames(clients), QStringList{QStringLiteral("Acme")});
        QCOMPARE(clients.at(0).services.keys(), QStringList{QStringLiteral("quickbooks")});
    } else {
        QVERIFY(clients.isEmpty());
        QVERIFY(result.out.endsWith(kNothingConfigured));
    }
}

void tst_SetupConsole::endOfInputWhileValueRequired_data()
{
    QTest::addColumn<QByteArray>("input");
    // Each row ends input while a required value is pending: the name, a client ID or a secret.
    // The last row ends at Xero's client ID after QuickBooks was fully answered.
    QTest::addRow("no input at all") << QByteArray();
    QTest::addRow("only blank names") << QByteArray("  \n\n");
    QTest::addRow("at the client ID") << QByteArray("Acme\ny\n");
    QTest::addRow("at the secret") << QByteArray("Acme\ny\nid\n");
    // The blank secret has no line end: it is refused, and end of input then comes at the repeated
    // prompt.
    QTest::addRow("after a blank secret") << QByteArray("Acme\ny\nid\n   ");
    QTest::addRow("at the second service") << QByteArray("Acme\ny\nid\nfake-secret\n\n\n\ny\n");
}

void tst_SetupConsole::endOfInputWhileValueRequired()
{
    QFETCH(QByteArray, input);
    // A seeded client shows that a run stopped by end of input writes nothing, not even the
    // QuickBooks set completed before it.
    ClientProfile keep;
    keep.name = QStringLiteral("Acme");
    keep.services.insert(QStringLiteral("deputy"), credential(QStringLiteral("kept"), QStringLiteral("fake-kept")));
    TemporaryStore::seedFile(dbPath(), {keep});

    const testenv::RunResult result = run(input);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, kInputEnded);
    QVERIFY(!result.out.contains(kSavedStart));
    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clients.size(), 1);
    QCOMPARE(clients.at(0), keep);
}

void tst_SetupConsole::endOfInputElsewhereMeansEmptyOrNo()
{
    // Input ends at the optional refresh token: it and the later optional
    // fields are empty, and the remaining questions are answered no.
    const testenv::RunResult result = run("Acme\nyes\nid\nfake-secret");
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QVERIFY(result.out.endsWith(kFieldPrompts + accepted("QuickBooks") + question("Xero") + question("Deputy")
                                + saved(1, 1)));
    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(clients), QStringList{QStringLiteral("Acme")});
    QCOMPARE(clients.at(0).services,
             (QMap<QString, ServiceCredential>{
                 {QStringLiteral("quickbooks"), credential(QStringLiteral("id"), QStringLiteral("fake-secret"))}}));
}

void tst_SetupConsole::unopenableDatabase()
{
    // A regular file stands where the database's parent directory must go, so creating that
    // directory fails.
    const QString blocker = m_dir->filePath(QStringLiteral("blocker"));
    {
        QFile file(blocker);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("not a directory\n");
    }
    // The input is never read: the program stops before printing even the welcome, as the empty
    // stdout shows.
    const testenv::RunResult result = run("Acme\ny\nid\nfake-secret\n\n\n\n",
                                          {QStringLiteral("-c"), blocker + QStringLiteral("/credentials.sqlite")});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err,
             "Unable to initialise credential database: Unable to create directory for credential database: "
                 + blocker.toUtf8() + "\n");
    // The failure must leave the blocking file as it was, not replace it with a directory.
    QVERIFY(QFileInfo(blocker).isFile());
}

void tst_SetupConsole::saveFailureLeavesDatabaseUnchanged()
{
    ClientProfile keep;
    keep.name = QStringLiteral("Acme");
    keep.services.insert(QStringLiteral("deputy"), credential(QStringLiteral("kept"), QStringLiteral("fake-kept")));
    TemporaryStore::seedFile(dbPath(), {keep});
    {
        // A "write version" above 2 in the header makes SQLite open the file
        // read-only, for root as well.
        QFile file(dbPath());
        QVERIFY(file.open(QIODevice::ReadWrite));
        // Byte 18 is the field the comment above names; it is set to 3.
        QVERIFY(file.seek(18));
        QCOMPARE(file.write(QByteArray("\x03", 1)), qint64(1));
    }
    const QByteArray before = [this] {
        QFile file(dbPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }();

    // The whole dialogue completes, so the failure happens only when saving; the two "n" lines
    // decline Xero and Deputy.
    const testenv::RunResult result = run("Acme\ny\nid\nfake-secret\n\n\n\nn\nn\n");
    QCOMPARE(result.exitCode, 1);
    QVERIFY2(result.err.startsWith("Unable to save credentials: Failed to clear existing credentials: "),
             result.err.constData());
    // The error must fit on a single line, ending in one line end.
    QVERIFY(result.err.endsWith("\n") && result.err.count('\n') == 1);
    QVERIFY(!result.out.contains(kSavedStart));
    QFile file(dbPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The refused save must leave the file byte-identical to what was seeded.
    QVERIFY(file.readAll() == before);
}

void tst_SetupConsole::emptyOptionMeansDefaultPath_data()
{
    QTest::addColumn<QStringList>("arguments");
    // "--" keeps run() from adding its default --credentials option while giving the program no
    // option.
    QTest::addRow("option absent") << QStringList{QStringLiteral("--")}; // "--" alone: no option given
    QTest::addRow("long option empty") << QStringList{QStringLiteral("--credentials"), QString()};
    QTest::addRow("short option empty") << QStringList{QStringLiteral("-c"), QString()};
}

void tst_SetupConsole::emptyOptionMeansDefaultPath()
{
    QFETCH(QStringList, arguments);
    // The default path is built under the XDG_CONFIG_HOME that environment() sets.
    const QString expectedPath = m_dir->filePath(QStringLiteral("config/Quorvane/tallyforge/credentials.sqlite"));
    const testenv::RunResult result = run("Acme\ny\nid\nfake-secret\n\n\n\nn\nn\n", arguments);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith(kWelcome + "Credentials will be stored in " + expectedPath.toUtf8() + "\n"),
             result.out.constData());

    // The file is read back through CredentialStore itself, which also shows it loads as a normal
    // store.
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(expectedPath, &error), qPrintable(error));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("quickbooks")});
    // Nothing may be written at the per-test path, since the program was not told about it.
    QVERIFY(!QFileInfo::exists(dbPath()));
}

void tst_SetupConsole::helpAndVersion()
{
    // Empty input and explicit arguments, so run() adds no --credentials option.
    const testenv::RunResult version = run({}, {QStringLiteral("--version")});
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out, QByteArray("tallyforge 1.0.0\n"));

    const testenv::RunResult help = run({}, {QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(help.out.contains("Interactive first-run wizard for credential setup"), help.out.constData());
    QVERIFY2(help.out.contains("-c, --credentials <file>"), help.out.constData());
    QVERIFY(help.out.contains("Path to the shared credentials database file."));
    // Printing help or the version must not create the default config directory.
    QVERIFY(!QFileInfo::exists(m_dir->filePath(QStringLiteral("config/Quorvane"))));
}

void tst_SetupConsole::concurrentRunsKeepEveryClient()
{
    // Several operators run the setup at once on one new file. Two of them
    // add different services to the same client: both sets must survive.
    struct Run
    {
        QByteArray input;
        std::unique_ptr<QProcess> process;
    };
    std::vector<Run> runs;
    for (int i = 0; i < 5; ++i)
        runs.push_back(
            {"Client " + QByteArray::number(i) + "\nn\ny\nxero-" + QByteArray::number(i) + "\nfake-secret\n\n\n\nn\n",
             nullptr});
    runs.push_back({"Shared\ny\nqb-id\nfake-secret\n\n\n\nn\nn\n", nullptr});
    // This second "Shared" run declines QuickBooks and Xero and adds Deputy; its endpoint meets
    // end of input and stays empty.
    runs.push_back({"Shared\nn\nn\ny\ndep-id\nfake-secret\n\n\n\n", nullptr});

    for (Run &r : runs) {
        r.process = std::make_unique<QProcess>();
        r.process->setProcessEnvironment(environment());
        r.process->start(testenv::program(QStringLiteral("setupconsole")), {QStringLiteral("-c"), dbPath()});
    }
    for (Run &r : runs) {
        QVERIFY(r.process->waitForStarted());
        r.process->write(r.input);
        // Closing the write channel gives each program end of input after its script.
        r.process->closeWriteChannel();
    }
    for (Run &r : runs) {
        // In the event loop: the stand-ins answer the programs' checks.
        QTRY_VERIFY_WITH_TIMEOUT(r.process->state() == QProcess::NotRunning, 120000);
        const QByteArray err = r.process->readAllStandardError();
        QVERIFY2(r.process->exitStatus() == QProcess::NormalExit && r.process->exitCode() == 0, err.constData());
    }

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(clients),
             (QStringList{QStringLiteral("Client 0"), QStringLiteral("Client 1"), QStringLiteral("Client 2"),
                          QStringLiteral("Client 3"), QStringLiteral("Client 4"), QStringLiteral("Shared")}));
    for (int i = 0; i < 5; ++i)
        QCOMPARE(clients.at(i).services.value(QStringLiteral("xero")).clientId, QStringLiteral("xero-%1").arg(i));
    // Both "Shared" runs touched one client; both services must be in it, so neither save
    // overwrote the other.
    QCOMPARE(clients.at(5).services.keys(), (QStringList{QStringLiteral("deputy"), QStringLiteral("quickbooks")}));

    {
        // A separately named connection is used, and the block ends before removeDatabase, because
        // Qt warns when a connection is removed while a QSqlDatabase handle to it still exists.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("integrity"));
        db.setDatabaseName(dbPath());
        QVERIFY(db.open());
        QSqlQuery check(db);
        QVERIFY(check.exec(QStringLiteral("PRAGMA integrity_check")));
        QVERIFY(check.next());
        QCOMPARE(check.value(0).toString(), QStringLiteral("ok"));
        check.finish();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("integrity"));
}

void tst_SetupConsole::secretsAreNotEchoedOnTerminal()
{
    TerminalSession terminal;
    QVERIFY(terminal.start(testenv::program(QStringLiteral("setupconsole")), {QStringLiteral("-c"), dbPath()},
                           environment()));
    // Each answer is typed only after its prompt appears, as an operator would. The empty answer
    // to the Deputy question counts as no.
    const QList<QPair<QByteArray, QByteArray>> dialogue{
        {"Enter a client display name: ", "Acme\n"},
        {"Configure QuickBooks credentials? [y/N]: ", "y\n"},
        {"  Client ID: ", "visible-id\n"},
        {"  Client Secret: ", "fake-tty-secret\n"},
        {"  Refresh Token (optional): ", "fake-tty-refresh\n"},
        {"  Region (optional): ", "eu\n"},
        {"  Environment (production/sandbox/etc.): ", "prod\n"},
        {"Configure Xero credentials? [y/N]: ", "n\n"},
        {"Configure Deputy credentials? [y/N]: ", "\n"},
    };
    for (const auto &[prompt, answer] : dialogue) {
        QVERIFY2(terminal.waitFor(prompt), terminal.transcript().constData());
        terminal.type(answer);
    }
    QCOMPARE(terminal.finish(), 0);
    // After the program exits, echo must be back on: hiding the secret did not leave the terminal
    // silent.
    QVERIFY(terminal.echoOn());

    const QByteArray shown = terminal.transcript();
    QVERIFY(!shown.contains("fake-tty-secret"));
    QVERIFY(!shown.contains("fake-tty-refresh"));
    // Ordinary answers are echoed; after each hidden one the program ends the line itself.
    QVERIFY2(shown.contains("  Client ID: visible-id\r\n  Client Secret: \r\n  Refresh Token (optional): \r\n"
                            "  Region (optional): eu\r\n"),
             shown.constData());
    // replace() changes the temporary returned by accepted(), turning its line ends into the
    // terminal's.
    QVERIFY2(shown.contains(accepted("QuickBooks").replace("\n", "\r\n")), shown.constData());
    QVERIFY(shown.contains(saved(1, 1).replace("\n", "\r\n")));
    QCOMPARE(m_services->requestsCarrying(QStringLiteral("fake-tty-refresh")), 0);

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(clients), QStringList{QStringLiteral("Acme")});
    ServiceCredential expected = credential(QStringLiteral("visible-id"), QStringLiteral("fake-tty-secret"));
    expected.refreshToken = QStringLiteral("fake-tty-refresh");
    expected.region = QStringLiteral("eu");
    expected.environment = QStringLiteral("prod");
    QCOMPARE(clients.at(0).services.value(QStringLiteral("quickbooks")), expected);
}

void tst_SetupConsole::checksTheIdAndSecretWithTheService_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<StandInServer::Reply>("scripted"); // Xero's answer; status 0: judged on the ID and secret
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<QByteArray>("afterXero"); // the rest of the input
    QTest::addColumn<QByteArray>("shown");     // what the output holds after the Xero fields
    QTest::addColumn<bool>("xeroSaved");

    const StandInServer::Reply own{0, {}, {}, 0, false, false, {}};
    const QByteArray refused = checking("Xero") + "failed: Xero refused the client ID or secret (invalid_client)\n"
        + "\n  Save the Xero credentials anyway? [y/N]: ";
    const QByteArray notSaved = "  The Xero credentials will not be saved.\n" + question("Deputy")
        + "\nNo credentials were saved. Run the setup again when you are ready.\n";
    // "n\n" declines Deputy. The refused rows answer the save-anyway question first, and in the
    // input-ends row that question meets end of input and counts as no.
    QTest::addRow("accepted") << QByteArray("fake-app-id") << own << false << QByteArray("n\n")
                              << accepted("Xero") + question("Deputy") + saved(1, 1) << true;
    QTest::addRow("refused, saved anyway") << QByteArray("wrong-id") << own << false << QByteArray("y\nn\n")
                                           << refused + question("Deputy") + saved(1, 0) << true;
    QTest::addRow("refused, not saved") << QByteArray("wrong-id") << own << false << QByteArray("n\nn\n")
                                        << refused + notSaved << false;
    QTest::addRow("refused, input ends") << QByteArray("wrong-id") << own << false << QByteArray() << refused + notSaved
                                         << false;
    QTest::addRow("server error") << QByteArray("fake-app-id") << StandInServer::Reply::raw(503, "Service Unavailable")
                                  << false << QByteArray("y\nn\n")
                                  << checking("Xero") + "failed: Xero answered 503: Service Unavailable\n"
            + "\n  Save the Xero credentials anyway? [y/N]: " + question("Deputy") + saved(1, 0)
                                  << true;
    // The expected text stops at the colon, since the connection error that follows comes from the
    // system.
    QTest::addRow("unreachable") << QByteArray("fake-app-id") << own << true << QByteArray("n\n")
                                 << checking("Xero")
            + "not checked: Could not reach Xero to check the client ID and secret: "
                                 << true;
}

void tst_SetupConsole::checksTheIdAndSecretWithTheService()
{
    QFETCH(QByteArray, clientId);
    QFETCH(StandInServer::Reply, scripted);
    QFETCH(bool, unreachable);
    QFETCH(QByteArray, afterXero);
    QFETCH(QByteArray, shown);
    QFETCH(bool, xeroSaved);

    // Stand-ins that judge the ID and secret the way Xero does.
    m_services = std::make_unique<ServiceStandIns>();
    QVERIFY(m_services->start());
    if (scripted.status != 0)
        m_services->server().enqueue(kXeroTokenPath, scripted);
    if (unreachable)
        m_endpointsFirst = QStringLiteral("xero-token=http://127.0.0.1:1/connect/token;"); // nothing listens there

    const testenv::RunResult result =
        run("Acme\nn\ny\n" + clientId + "\nfake-app-secret\nfake-entered-refresh\n\n\n" + afterXero);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QVERIFY2(result.out.contains(kFieldPrompts + shown), result.out.constData());
    // Exactly one check request per row, or none when the override points the program elsewhere.
    QCOMPARE(m_services->server().requests(kXeroTokenPath).size(), unreachable ? 0 : 1);
    // The entered refresh token is never sent, nor the secret shown.
    QCOMPARE(m_services->requestsCarrying(QStringLiteral("fake-entered-refresh")), 0);
    QVERIFY(!result.out.contains("fake-app-secret"));
    if (!unreachable) {
        QCOMPARE(m_services->server()
                     .requests(kXeroTokenPath)
                     .first()
                     .formBody()
                     .queryItemValue(QStringLiteral("refresh_token")),
                 skills::AppCredentialCheck::probeRefreshToken());
    }
    // Unless the check succeeded, no success wording may appear anywhere in the output.
    if (!shown.contains("ok: "))
        QVERIFY2(!kSuccessWords.match(QString::fromUtf8(result.out)).hasMatch(), result.out.constData());

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clients.size(), xeroSaved ? 1 : 0);
    if (xeroSaved) {
        // A saved Xero set keeps the refresh token the operator typed, even though the check never
        // sent it.
        ServiceCredential expected = credential(QString::fromUtf8(clientId), QStringLiteral("fake-app-secret"));
        expected.refreshToken = QStringLiteral("fake-entered-refresh");
        QVERIFY(clients.at(0).services == (QMap<QString, ServiceCredential>{{QStringLiteral("xero"), expected}}));
    }
}

void tst_SetupConsole::silentServiceTimesOut()
{
    // The queued silent reply answers nothing, so only the program's own timeout ends the wait.
    m_services->server().enqueue(kXeroTokenPath, StandInServer::Reply::silent());
    // The setup runs in this process, so the endpoints go into this process's environment; the
    // guard removes them when the test ends.
    qputenv("TALLYFORGE_ENDPOINTS", m_services->endpoints().toUtf8());
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });

    QByteArray in("Acme\nn\ny\nfake-app-id\nfake-app-secret\n\n\n\nn\n");
    QByteArray out;
    QByteArray err;
    QTextStream input(&in, QIODevice::ReadOnly);
    QTextStream output(&out, QIODevice::WriteOnly);
    QTextStream errors(&err, QIODevice::WriteOnly);
    CredentialStore store;
    // ConsoleSetup reads and writes the given text streams instead of the console, so the whole
    // dialogue stays in memory.
    ConsoleSetup setup(&store, input, output, errors);
    // A 300 ms timeout keeps the test short. The elapsed-time check below shows this value is used
    // rather than the longer deadline mentioned in ctrlCStopsTheCheck.
    setup.setRequestTimeout(300);
    QElapsedTimer took;
    took.start();
    QCOMPARE(setup.run(dbPath()), 0);
    // The output stream is flushed so that out holds everything before it is searched.
    output.flush();
    QVERIFY(took.elapsed() < 20000);
    QVERIFY2(out.contains(checking("Xero")
                          + "not checked: Could not reach Xero to check the client ID and secret: "
                            "The server did not answer within 300 ms\n"
                          + question("Deputy") + saved(1, 0)),
             out.constData());
    QCOMPARE(err, QByteArray());
}

void tst_SetupConsole::ctrlCStopsTheCheck_data()
{
    QTest::addColumn<QByteArray>("answer"); // to "save anyway?" after the stop
    QTest::addColumn<bool>("saved");
    QTest::addRow("saved unchecked") << QByteArray("y") << true;
    QTest::addRow("not saved") << QByteArray("n") << false;
}

// Ctrl+C while a service is asked stops only the wait: the setup goes on
// with the question that follows, and nothing is half stored.
void tst_SetupConsole::ctrlCStopsTheCheck()
{
    QFETCH(QByteArray, answer);
    QFETCH(bool, saved);

    m_services->server().enqueue(kXeroTokenPath, StandInServer::Reply::silent());
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(testenv::program(QStringLiteral("setupconsole")), {QStringLiteral("-c"), dbPath()});
    QVERIFY(process.waitForStarted());
    // All input is written at once, so the answer to "save anyway?" is already waiting when the
    // stop comes; the last "n" declines Deputy.
    process.write("Acme\nn\ny\nxero-id\nfake-app-secret\n\n\n\n" + answer + "\nn\n");
    process.closeWriteChannel();
    QElapsedTimer took;
    took.start();
    // The request is out, so the check waits for the silent service.
    QTRY_COMPARE_WITH_TIMEOUT(m_services->server().requests(kXeroTokenPath).size(), 1, 20000);
    // SIGINT is sent as Ctrl+C would send it, but only after the request has arrived, so the
    // program is waiting on the silent service.
    QVERIFY(::kill(pid_t(process.processId()), SIGINT) == 0);
    // Well before the check's own 30 s deadline.
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 20000);
    QVERIFY(took.elapsed() < 25000);
    // A normal exit with code 0 shows the signal ended only the wait, not the program.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(out.contains(checking("Xero") + "not checked: stopped with Ctrl+C after "), out.constData());
    QVERIFY2(out.contains("; nothing was learned\n\n  Save the Xero credentials anyway? [y/N]: "), out.constData());
    QVERIFY2(out.contains(question("Deputy")), out.constData());
    QVERIFY(!out.contains("fake-app-secret"));

    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clients.size(), saved ? 1 : 0);
    if (saved)
        QCOMPARE(clients.first().services.value(QStringLiteral("xero")).clientId, QStringLiteral("xero-id"));
}

// At a terminal the waiting check counts its seconds on its own line, and
// the operator's Ctrl+C stops it there.
void tst_SetupConsole::checkOnTerminalCountsAndStops()
{
    m_services->server().enqueue(kXeroTokenPath, StandInServer::Reply::silent());
    TerminalSession terminal;
    QVERIFY(terminal.start(testenv::program(QStringLiteral("setupconsole")), {QStringLiteral("-c"), dbPath()},
                           environment()));
    const QList<QPair<QByteArray, QByteArray>> dialogue{
        {"Enter a client display name: ", "Acme\n"},
        {"Configure QuickBooks credentials? [y/N]: ", "n\n"},
        {"Configure Xero credentials? [y/N]: ", "y\n"},
        {"  Client ID: ", "xero-id\n"},
        {"  Client Secret: ", "fake-tty-secret\n"},
        {"  Refresh Token (optional): ", "\n"},
        {"  Region (optional): ", "\n"},
        {"  Environment (production/sandbox/etc.): ", "\n"},
    };
    for (const auto &[prompt, answer] : dialogue) {
        QVERIFY2(terminal.waitFor(prompt), terminal.transcript().constData());
        terminal.type(answer);
    }
    // The count appears once the check has waited a second; Ctrl+C is typed after that, while the
    // check is still waiting.
    QVERIFY2(terminal.waitFor(checking("Xero") + "1 s (Ctrl+C stops the check)"), terminal.transcript().constData());
    // The character typed here is the one the terminal sends when Ctrl+C is pressed.
    terminal.type("\x03");
    // The line is written again with the outcome in place of the count.
    QVERIFY2(terminal.waitFor("\r\x1b[K" + checking("Xero") + "not checked: stopped with Ctrl+C after "),
             terminal.transcript().constData());
    QVERIFY2(terminal.waitFor("Save the Xero credentials anyway? [y/N]: "), terminal.transcript().constData());
    // Declining to save and then declining Deputy leaves nothing to store.
    terminal.type("n\n");
    QVERIFY2(terminal.waitFor("Configure Deputy credentials? [y/N]: "), terminal.transcript().constData());
    terminal.type("\n");
    QCOMPARE(terminal.finish(), 0);
    QVERIFY(terminal.echoOn());
    QVERIFY(TemporaryStore::fileContent(dbPath()).isEmpty());
}

void tst_SetupConsole::builtInEndpointsWithoutNetwork()
{
    // With no network at all every connection fails at once: the program must
    // say so and finish, and can reach no real service.
    const QString unshare = QStandardPaths::findExecutable(QStringLiteral("unshare"));
    if (unshare.isEmpty())
        QSKIP("unshare is not installed");
    // A trial "unshare -n true" finds out whether a network namespace may be made, so the test is
    // skipped instead of failing where that is not allowed.
    if (testenv::run(unshare, {QStringLiteral("-n"), QStringLiteral("true")}).exitCode != 0)
        QSKIP("a network namespace cannot be made here (unshare -n is not permitted)");

    QProcessEnvironment env = environment();
    // Without the variable the program uses its built-in service addresses, which are unreachable
    // in the empty network namespace.
    env.remove(QStringLiteral("TALLYFORGE_ENDPOINTS"));
    const testenv::RunResult result = testenv::run(
        unshare,
        {QStringLiteral("-n"), testenv::program(QStringLiteral("setupconsole")), QStringLiteral("-c"), dbPath()},
        "Acme\ny\nqb-id\nfake-qb-secret\n\n\n\ny\nxero-id\nfake-xero-secret\n\n\n\ny\ndep-id\nfake-dep-secret\n\n\n\n",
        60000, env);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.contains(checking("QuickBooks")
                                 + "not checked: Could not reach QuickBooks to check the client ID and secret: "),
             result.out.constData());
    QVERIFY2(
        result.out.contains(checking("Xero") + "not checked: Could not reach Xero to check the client ID and secret: "),
        result.out.constData());
    QVERIFY(result.out.contains(deputyNotChecked()));
    // All three sets are still saved, none of them accepted.
    QVERIFY(result.out.endsWith(saved(3, 0)));
    QVERIFY2(!kSuccessWords.match(QString::fromUtf8(result.out + result.err)).hasMatch(), result.out.constData());
    QCOMPARE(TemporaryStore::fileContent(dbPath()).value(0).services.size(), 3);
}

void tst_SetupConsole::takesTheDeputyEndpoint_data()
{
    QTest::addColumn<QByteArray>("answers"); // to the endpoint question, one per line
    QTest::addColumn<QString>("stored");
    QTest::addColumn<int>("refusals"); // answers refused and asked again

    // Each answers row holds every answer to the endpoint question. The prompt count is refusals
    // plus one, and input that ends after a refusal leaves the endpoint empty.
    QTest::addRow("an install under deputy.com")
        << QByteArray(" https://acme.au.deputy.com \n") << QStringLiteral("https://acme.au.deputy.com") << 0;
    QTest::addRow("not known yet") << QByteArray("\n") << QString() << 0;
    // Only an address rosterprobe would send a token to is stored.
    QTest::addRow("refused until one is allowed")
        << QByteArray("http://acme.deputy.com\nhttps://acme.deputy.com.example.net\nhttps://acme.na.deputy.com\n")
        << QStringLiteral("https://acme.na.deputy.com") << 2;
    QTest::addRow("input ends after a refused one") << QByteArray("https://deputy.example\n") << QString() << 1;
    // A bare host is taken as its https address, then judged like any other.
    QTest::addRow("a bare install host") << QByteArray("acme.au.deputy.com\n")
                                         << QStringLiteral("https://acme.au.deputy.com") << 0;
    QTest::addRow("a bare host elsewhere") << QByteArray("acme.deputy.example\n") << QString() << 1;
}

void tst_SetupConsole::takesTheDeputyEndpoint()
{
    QFETCH(QByteArray, answers);
    QFETCH(QString, stored);
    QFETCH(int, refusals);

    const testenv::RunResult result = run("Acme\nn\nn\ny\ndep-id\nfake-dep-secret\n\n\n\n" + answers);
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out.count(kDeputyEndpointPrompt), refusals + 1);
    QCOMPARE(result.out.count("is not an https address under deputy.com"), refusals);
    // Only a completed host is said back to the operator.
    QCOMPARE(result.out.contains("  Taken as " + stored.toUtf8() + ".\n"),
             !stored.isEmpty() && !answers.contains("https"));
    // Whatever the endpoint, the set is saved and Deputy is not checked.
    QVERIFY2(result.out.endsWith(deputyNotChecked() + saved(1, 0)), result.out.constData());
    const QList<ClientProfile> clients = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clients.size(), 1);
    QCOMPARE(clients.at(0).services.value(QStringLiteral("deputy")).endpoint, stored);
}

void tst_SetupConsole::tokensStayWithTheirApp_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<bool>("keepsTokens");
    QTest::addColumn<int>("statusExit"); // of "tallyforge status" afterwards
    // A new secret for the same app: still connected, nothing to do.
    QTest::addRow("only the secret changed") << QByteArray("xero-id") << true << 0;
    // Another app: its tokens cannot be kept, and the set waits for a sign-in.
    QTest::addRow("the client ID changed") << QByteArray("other-xero-id") << false << 1;
}

void tst_SetupConsole::tokensStayWithTheirApp()
{
    QFETCH(QByteArray, clientId);
    QFETCH(bool, keepsTokens);
    QFETCH(int, statusExit);

    ServiceCredential connected = credential(QStringLiteral("xero-id"), QStringLiteral("fake-old-secret"));
    connected.refreshToken = QStringLiteral("fake-stored-refresh");
    connected.accessToken = QStringLiteral("fake-stored-access");
    // The tokens are valid for another day, so a kept set counts as connected when status is
    // asked.
    connected.expiresAt = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
    connected.tenantId = QStringLiteral("tenant-1");
    connected.idToken = QStringLiteral("fake-stored-id-token");
    connected.scope = QStringLiteral("accounting.transactions offline_access");
    connected.tokenType = QStringLiteral("Bearer");
    // Seeds one client, "Acme", whose only set is this connected Xero set.
    TemporaryStore::seedFile(dbPath(), {{QStringLiteral("Acme"), {{QStringLiteral("xero"), connected}}}});

    // After the fields, "y" answers the replace question and "n" declines Deputy.
    const testenv::RunResult result = run("Acme\nn\ny\n" + clientId + "\nfake-new-secret\n\n\n\ny\nn\n");
    QCOMPARE(result.exitCode, 0);
    QVERIFY2(result.out.startsWith(kWelcome), result.out.constData());
    QVERIFY(result.out.contains("Stored client: Acme, with Xero.\n"));
    const QByteArray reconnect = "\nXero of Acme must be reconnected (sign in again): its client ID changed, and the "
                                 "tokens of the old one were dropped.\n";
    QCOMPARE(result.out.contains("  The client ID changed: the stored tokens belong to the old one and are dropped"),
             !keepsTokens);
    // When the tokens are dropped, the saved line's final line end is followed by the reconnect
    // notice. Its own leading line end ends the saved line, so the output reads saved(1, 1) then
    // "Xero of Acme must be reconnected ...".
    QVERIFY2(result.out.endsWith(saved(1, 1).chopped(1) + (keepsTokens ? QByteArray("\n") : reconnect)),
             result.out.constData());

    ServiceCredential expected = credential(QString::fromUtf8(clientId), QStringLiteral("fake-new-secret"));
    // With the same ID every stored token is kept and only the secret changes. With a new ID the
    // set holds only the new ID and secret.
    if (keepsTokens) {
        expected = connected;
        expected.clientSecret = QStringLiteral("fake-new-secret");
    }
    QCOMPARE(TemporaryStore::fileContent(dbPath()).value(0).services.value(QStringLiteral("xero")), expected);

    // The set stays where a person sees it until it is connected again.
    const testenv::RunResult status =
        testenv::run(testenv::program(QStringLiteral("tallyforge")),
                     {QStringLiteral("-c"), dbPath(), QStringLiteral("status")}, {}, 60000, environment());
    // The status command exits 1 and flags the set when it needs a sign-in, and exits 0 when it is
    // still connected.
    QCOMPARE(status.exitCode, statusExit);
    QCOMPARE(status.out.contains("NEEDS ATTENTION: needs reconnect"), !keepsTokens);
}

void tst_SetupConsole::nameOfAStoredTwinAsks_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QByteArray>("answers");  // to the questions about the twin
    QTest::addColumn<QString>("chosen");      // the client the set goes to; empty: the input ended first
    QTest::addColumn<QStringList>("clients"); // stored afterwards

    const QString kelly = QStringLiteral("Kelly Bookkeeping & Co");
    const QString lower = QStringLiteral("kelly bookkeeping & co");
    QTest::addRow("the stored one meant") << kelly << lower << QByteArray("y\n") << kelly << QStringList{kelly};
    // An empty answer to "Did you mean" is no; the "y" that follows confirms the typed name as a
    // client of its own.
    QTest::addRow("a client of its own") << kelly << lower << QByteArray("\ny\n") << lower << QStringList{kelly, lower};
    // Two no answers send the dialogue back to the name prompt, where "Other Ltd" is taken as a
    // new client.
    QTest::addRow("neither: the name is asked again")
        << kelly << lower << QByteArray("n\nn\nOther Ltd\n") << QStringLiteral("Other Ltd")
        << QStringList{kelly, QStringLiteral("Other Ltd")};
    // With no answers the twin question meets end of input while a client is still undecided,
    // which ends the run with exit code 1.
    QTest::addRow("input ends") << kelly << QStringLiteral("KELLY BOOKKEEPING & CO") << QByteArray() << QString()
                                << QStringList{kelly};
    // "é" typed as "e" and a combining accent is the stored "é".
    const QString cafe = QStringLiteral("Caf\u00e9 Kelly");
    // The stored name uses the single precomposed letter, while the typed one is "e" followed by a
    // combining accent.
    QTest::addRow("letters encoded otherwise")
        << cafe << QStringLiteral("Cafe\u0301 Kelly") << QByteArray("y\n") << cafe << QStringList{cafe};
}

// A name that differs from a stored client's only in letter case (or in how
// its letters are encoded) is never made a second client without asking.
void tst_SetupConsole::nameOfAStoredTwinAsks()
{
    QFETCH(QString, stored);
    QFETCH(QString, typed);
    QFETCH(QByteArray, answers);
    QFETCH(QString, chosen);
    QFETCH(QStringList, clients);

    TemporaryStore::seedFile(dbPath(), {{stored, {{QStringLiteral("xero"), credential(QStringLiteral("xero-id"))}}}});

    // Then QuickBooks for whichever client was settled on.
    const QByteArray quickBooks = chosen.isEmpty() ? QByteArray() : QByteArray("y\nqb-id\nfake-qb\n\n\n\nn\nn\n");
    const testenv::RunResult result = run(typed.toUtf8() + "\n" + answers + quickBooks);
    QVERIFY2(result.out.contains(QStringLiteral("A client named \"%1\" is stored; \"%2\" would be stored beside it "
                                                "as a client of its own.\n\nDid you mean \"%1\"? [y/N]: ")
                                     .arg(stored, typed)
                                     .toUtf8()),
             result.out.constData());
    const QList<ClientProfile> written = TemporaryStore::fileContent(dbPath());
    QCOMPARE(clientNames(written), clients);
    if (chosen.isEmpty()) {
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(result.err, kInputEnded);
        return;
    }
    QCOMPARE(result.exitCode, 0);
    // The operator is told whether the name settled on is stored.
    const QString told = chosen == stored ? QStringLiteral("Stored client: %1, with Xero.\n").arg(stored)
                                          : QStringLiteral("New client: %1.\n").arg(chosen);
    QVERIFY2(result.out.contains(told.toUtf8()), result.out.constData());
    // Only the client the dialogue settled on gains the QuickBooks set.
    for (const ClientProfile &client : written)
        QCOMPARE(client.services.contains(QStringLiteral("quickbooks")), client.name == chosen);
}

QTEST_GUILESS_MAIN(tst_SetupConsole)
#include "tst_setupconsole.moc"
