#include "skills/store/credentialstore.h"
#include "tests/support/standinserver.h"
#include "tests/support/testenvironment.h"
#include "tests/tallyforge/tallyforgefixture.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <csignal>
#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

// The tool as its own process, where only a process shows it: its dispatch
// and exit statuses as a shell sees them, two runs at once, a run killed or
// interrupted, and a terminal. tst_tallyforgecommands runs the rest of the
// commands' cases in-process.
class tst_Tallyforge
    : public QObject
    , public TallyforgeFixture
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void helpListsEveryCommand();

    void twoRenewRunsSpendEachTokenOnce_data();
    void twoRenewRunsSpendEachTokenOnce();
    void aKilledRenewReportedOnlyWhatItStored();
    void aClockSetBackStillRenews();

    void ctrlCStopsTestButKeepsASentRenewal();

    void statusFitsATerminal();

private:
    /*! Runs the program to its end while this process's stand-ins answer. */
    Run tallyforge(const QStringList &arguments, const QByteArray &input = QByteArray(),
                   const QString &database = QString());
    QProcessEnvironment environment() const;
};

void tst_Tallyforge::init()
{
    setUpFixture();
}

Run tst_Tallyforge::tallyforge(const QStringList &arguments, const QByteArray &input, const QString &database)
{
    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(testenv::program(QStringLiteral("tallyforge")),
                  QStringList{QStringLiteral("-c"), database.isEmpty() ? m_db : database} + arguments);
    Run run;
    if (!process.waitForStarted(30000))
        return run;
    process.write(input);
    process.closeWriteChannel();
    // The stand-ins live in this process: its event loop must run meanwhile.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, 120000)) {
        process.kill();
        process.waitForFinished();
        return run;
    }
    run.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.out = process.readAllStandardOutput();
    run.err = process.readAllStandardError();
    return run;
}

QProcessEnvironment tst_Tallyforge::environment() const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("XERO_CLIENT_ID"));
    environment.remove(QStringLiteral("XERO_CLIENT_SECRET"));
    environment.insert(QStringLiteral("TALLYFORGE_ENDPOINTS"), endpointsSetting());
    return environment;
}

// The tool's help and its dispatch come from one list of commands: each name
// the help offers must run, and answer its own help under that name.
void tst_Tallyforge::helpListsEveryCommand()
{
    const Run help = tallyforge({QStringLiteral("--help")});
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    const qsizetype from = text.indexOf(QStringLiteral("Subcommands:\n"));
    QVERIFY(from >= 0);
    QStringList listed;
    for (const QString &line : text.mid(from).split(QLatin1Char('\n')).mid(1)) {
        if (!line.startsWith(QStringLiteral("  ")))
            break;
        listed << line.section(QLatin1Char(' '), 0, 0, QString::SectionSkipEmpty);
    }
    QCOMPARE(listed,
             (QStringList{QStringLiteral("clients"), QStringLiteral("status"), QStringLiteral("renew"),
                          QStringLiteral("test"), QStringLiteral("api"), QStringLiteral("export"),
                          QStringLiteral("import"), QStringLiteral("api-key"), QStringLiteral("remove")}));

    for (const QString &name : std::as_const(listed)) {
        const Run own = tallyforge({name, QStringLiteral("--help")});
        QCOMPARE(own.exitCode, 0);
        QVERIFY2(own.out.startsWith(QStringLiteral("Usage: tallyforge [-c STORE] %1 ").arg(name).toUtf8()),
                 own.out.constData());
    }
    const Run unknown = tallyforge({QStringLiteral("bogus")});
    QCOMPARE(unknown.exitCode, 2);
    QVERIFY(unknown.err.contains("Unknown subcommand: bogus"));
}

void tst_Tallyforge::twoRenewRunsSpendEachTokenOnce_data()
{
    QTest::addColumn<QStringList>("selection");
    QTest::addColumn<qint64>("expiresIn");
    QTest::newRow("--all") << QStringList{QStringLiteral("--all")} << qint64(3600);
    QTest::newRow("--due") << QStringList{QStringLiteral("--due"), QStringLiteral("10m")} << qint64(120);
}

// Two runs started together over the same sets: each set is renewed by one of
// them, and the other, having chosen it with the tokens it held then, skips it.
void tst_Tallyforge::twoRenewRunsSpendEachTokenOnce()
{
    QFETCH(QStringList, selection);
    QFETCH(qint64, expiresIn);
    // Xero renews directly, Deputy through the broker: both rotate.
    constexpr int kClients = 150;
    constexpr int kSets = 2 * kClients;
    RotatingTokens tokens(20);
    m_server->setFallback(tokens.handler());
    QList<ClientProfile> clients;
    for (int index = 0; index < kClients; ++index) {
        const QString tag = QString::number(index);
        clients.append({QStringLiteral("Client %1").arg(index),
                        {{QStringLiteral("xero"), connectedSet(QStringLiteral("x") + tag, expiresIn)},
                         {QStringLiteral("deputy"), connectedSet(QStringLiteral("d") + tag, expiresIn)}}});
    }
    seed(clients);

    const QStringList arguments =
        QStringList{QStringLiteral("renew"), QStringLiteral("--jobs"), QStringLiteral("8")} + selection;
    QList<std::shared_ptr<QProcess>> runs;
    for (int run = 0; run < 2; ++run) {
        auto process = std::make_shared<QProcess>();
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("XERO_CLIENT_ID"));
        env.insert(QStringLiteral("TALLYFORGE_ENDPOINTS"),
                   QStringLiteral("xero-token=%1/xero/token;broker=%1/v1/broker").arg(m_server->baseUrl()));
        process->setProcessEnvironment(env);
        process->start(testenv::program(QStringLiteral("tallyforge")),
                       QStringList{QStringLiteral("-c"), m_db} + arguments);
        runs.append(process);
    }
    int renewed = 0;
    for (const auto &process : std::as_const(runs)) {
        QTRY_VERIFY_WITH_TIMEOUT(process->state() == QProcess::NotRunning, 300000);
        const QByteArray out = process->readAllStandardOutput();
        QVERIFY2(process->exitCode() == 0, (out + process->readAllStandardError()).constData());
        const QList<int> summary = renewSummary(out);
        QVERIFY2(summary.size() == 4, out.right(200).constData());
        QCOMPARE(summary.at(1), 0);
        QCOMPARE(out.count(": skipped, renewed elsewhere\n"), summary.at(3));
        QCOMPARE(out.count(": renewed\n"), summary.at(0));
        renewed += summary.at(0);
    }
    QCOMPARE(renewed, kSets);
    QCOMPARE(m_server->requestCount(), kSets);
    QCOMPARE(tokens.refusals(), 0);
    const QList<ClientProfile> now = stored();
    QCOMPARE(now.size(), kClients);
    for (const ClientProfile &client : now) {
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            const QString prefix = it.value().refreshToken.section(QLatin1Char('-'), 0, -2);
            QCOMPARE(tokens.grants(prefix), 1);
            QVERIFY2(it.value().refreshToken == tokens.liveToken(prefix), qPrintable(client.name + it.key()));
        }
    }
}

// Tokens written by a machine whose clock runs ahead (here: this run's clock
// set two hours back) are no reason to skip a set: what the store holds
// decides, not a comparison of two clocks.
void tst_Tallyforge::aClockSetBackStillRenews()
{
    const QString faketime = QStandardPaths::findExecutable(QStringLiteral("faketime"));
    if (faketime.isEmpty())
        QSKIP("faketime is not installed (scripts/debian-packages.txt lists it)");
    RotatingTokens tokens;
    m_server->setFallback(tokens.handler());
    seed({{QStringLiteral("Acme"), {{QStringLiteral("xero"), connectedSet(QStringLiteral("clock"), 60)}}}});

    QProcess process;
    QProcessEnvironment env = environment();
    // libfaketime is preloaded after the sanitizer's runtime.
    env.insert(QStringLiteral("ASAN_OPTIONS"),
               env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    process.setProcessEnvironment(env);
    process.start(faketime,
                  {QStringLiteral("-f"), QStringLiteral("-2h"), testenv::program(QStringLiteral("tallyforge")),
                   QStringLiteral("-c"), m_db, QStringLiteral("renew"), QStringLiteral("--due"), QStringLiteral("3h")});
    QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 120000);
    const QByteArray out = process.readAllStandardOutput();
    QVERIFY2(process.exitCode() == 0, (out + process.readAllStandardError()).constData());
    QVERIFY2(out.contains("Acme xero: renewed\n"), out.constData());
    QCOMPARE(tokens.grants(QStringLiteral("fake-refresh-clock")), 1);
}

// A run killed in the middle: every set it reported renewed holds the tokens
// the service issued last, and a set whose answer arrived but was not yet
// written is in doubt: the next run sends the stored token once more, which
// the service still takes, and renews it.
void tst_Tallyforge::aKilledRenewReportedOnlyWhatItStored()
{
    constexpr int kSets = 120;
    RotatingTokens tokens(40, true);
    m_server->setFallback(tokens.handler());
    QList<ClientProfile> clients;
    for (int index = 0; index < kSets; ++index)
        clients.append({QStringLiteral("Client %1").arg(index),
                        {{QStringLiteral("xero"), connectedSet(QStringLiteral("k%1").arg(index), 3600)}}});
    seed(clients);

    QProcess process;
    process.setProcessEnvironment(environment());
    process.start(testenv::program(QStringLiteral("tallyforge")),
                  {QStringLiteral("-c"), m_db, QStringLiteral("renew"), QStringLiteral("--all"),
                   QStringLiteral("--jobs"), QStringLiteral("4")});
    QByteArray out;
    QTRY_VERIFY_WITH_TIMEOUT((out += process.readAllStandardOutput()).count(": renewed\n") >= 12, 60000);
    process.kill();
    QVERIFY(process.waitForFinished());
    out += process.readAllStandardOutput();
    QVERIFY2(!out.contains("need a person)"), "the run ended before it was killed");

    const auto prefixOf = [](const ServiceCredential &set) {
        return set.refreshToken.section(QLatin1Char('-'), 0, -2);
    };
    int inDoubt = 0;
    for (const ClientProfile &client : stored()) {
        const ServiceCredential set = client.services.value(QStringLiteral("xero"));
        const QString prefix = prefixOf(set);
        const bool reported = out.contains((client.name + QStringLiteral(" xero: renewed\n")).toUtf8());
        if (reported)
            QVERIFY2(set.refreshToken == tokens.liveToken(prefix), qPrintable(client.name));
        else
            QVERIFY2(set.refreshToken == prefix + QStringLiteral("-0") || set.refreshToken == tokens.liveToken(prefix),
                     qPrintable(client.name));
        if (set.refreshToken != tokens.liveToken(prefix))
            ++inDoubt;
    }
    QVERIFY2(m_server->requestCount() >= out.count(": renewed\n"), out.constData());

    // The killed run's leases would lapse within a minute; the next run is
    // not made to wait that long here.
    QVERIFY(rawSql(QStringLiteral("DELETE FROM renewal_leases")));
    const Run again = tallyforge({QStringLiteral("renew"), QStringLiteral("--all")});
    QVERIFY2(again.exitCode == 0, again.out.constData());
    QVERIFY2(
        again.out.endsWith(QStringLiteral("\nrenewed %1, failed 0 (0 need a person), skipped 0\n").arg(kSets).toUtf8()),
        again.out.right(300).constData());
    QCOMPARE(tokens.refusals(), 0);
    for (const ClientProfile &client : stored()) {
        const ServiceCredential set = client.services.value(QStringLiteral("xero"));
        QCOMPARE(set.refreshToken, tokens.liveToken(prefixOf(set)));
    }
    qInfo("sets in doubt after the kill: %d", inDoubt);
}

// Ctrl+C ends a test's waiting at once, unless a renewal is out: its answer
// is stored first, since the service has already spent the refresh token.
void tst_Tallyforge::ctrlCStopsTestButKeepsASentRenewal()
{
    RotatingTokens tokens(1500);
    m_server->setFallback(tokens.handler());
    m_server->setStanding("/xero-api/connections", StandInServer::Reply::json(401, {}));
    seed({{QStringLiteral("Acme"), {{QStringLiteral("xero"), connectedSet(QStringLiteral("ctrlc"), 3600)}}}});

    const auto interrupted = [this](const QByteArray &waitFor, Run *run) {
        QProcess process;
        process.setProcessEnvironment(environment());
        process.start(testenv::program(QStringLiteral("tallyforge")),
                      {QStringLiteral("-c"), m_db, QStringLiteral("test"), QStringLiteral("Acme")});
        QVERIFY(process.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(waitFor).isEmpty(), 30000);
        QVERIFY(::kill(pid_t(process.processId()), SIGINT) == 0);
        QTRY_VERIFY_WITH_TIMEOUT(process.state() == QProcess::NotRunning, 30000);
        run->exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
        run->out = process.readAllStandardOutput();
        run->err = process.readAllStandardError();
    };

    // Stopped while the renewal's answer is on its way: it is stored.
    Run run;
    interrupted("/xero/token", &run);
    QVERIFY2(run.exitCode == 130, run.err.constData());
    QVERIFY2(run.err.contains("Cancelling: storing the answer of the renewal already sent"), run.err.constData());
    QVERIFY2(run.err.contains("Test of Acme xero cancelled\n"), run.err.constData());
    QVERIFY(run.out.isEmpty());
    QCOMPARE(tokens.grants(QStringLiteral("fake-refresh-ctrlc")), 1);
    QCOMPARE(stored().first().services.value(QStringLiteral("xero")).refreshToken,
             tokens.liveToken(QStringLiteral("fake-refresh-ctrlc")));

    // Stopped while the service itself is slow: at once, nothing renewed.
    StandInServer::Reply slow = StandInServer::Reply::json(200, {});
    slow.delayMs = 60000;
    m_server->setStanding("/xero-api/connections", slow);
    m_server->clearRequests();
    QElapsedTimer clock;
    clock.start();
    interrupted("/xero-api/connections", &run);
    QVERIFY2(run.exitCode == 130, run.err.constData());
    QVERIFY2(clock.elapsed() < 20000, qPrintable(QString::number(clock.elapsed())));
    QVERIFY2(run.err.contains("Test of Acme xero cancelled\n"), run.err.constData());
    QVERIFY(!run.err.contains("Cancelling"));
    QCOMPARE(tokens.grants(QStringLiteral("fake-refresh-ctrlc")), 1);
}

// On a terminal no line of status is wider than the terminal, the client's
// name kept longest; a pipe gets every cell whole.
void tst_Tallyforge::statusFitsATerminal()
{
    const QString script = QStandardPaths::findExecutable(QStringLiteral("script"));
    if (script.isEmpty())
        QSKIP("util-linux's script, which gives the program a terminal, is not installed");
    const QString name = QStringLiteral("Müller & Söhne Steuerberatung GmbH");
    ServiceCredential spent = connectedSet(QStringLiteral("wide"), -60);
    seed({{name, {{QStringLiteral("xero"), spent}}}});
    record(name, QStringLiteral("xero"), skills::RenewalCause::NeedsReconnect,
           QStringLiteral("invalid_grant: the refresh token was revoked by the user or an administrator"));

    const Run piped = tallyforge({QStringLiteral("status")});
    QVERIFY(piped.out.contains(name.toUtf8()));
    QVERIFY(piped.out.contains("revoked by the user or an administrator"));

    constexpr int kColumns = 60;
    QProcess terminal;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("COLUMNS"), QString::number(kColumns)); // a terminal of unknown width
    terminal.setProcessEnvironment(environment);
    terminal.start(script,
                   {QStringLiteral("-qec"),
                    QStringLiteral("'%1' -c '%2' status").arg(testenv::program(QStringLiteral("tallyforge")), m_db),
                    QStringLiteral("/dev/null")});
    QVERIFY(terminal.waitForFinished(60000));
    const QString shown = QString::fromUtf8(terminal.readAllStandardOutput()).remove(QLatin1Char('\r'));
    QVERIFY2(shown.contains(name + QStringLiteral("  xero")), qPrintable(shown));
    QVERIFY2(shown.contains(QChar(0x2026)), qPrintable(shown));
    for (const QString &line : shown.split(QLatin1Char('\n')))
        QVERIFY2(line.size() <= kColumns, qPrintable(line));
    // The notes below the table wrap rather than lose their words.
    QVERIFY2(shown.simplified().contains(QStringLiteral("revoked by the user or an administrator")), qPrintable(shown));
}

QTEST_GUILESS_MAIN(tst_Tallyforge)
#include "tst_tallyforge.moc"
