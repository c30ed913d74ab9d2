// The command line's figures, each against its floor, as rows of the
// benchmarks' Markdown table:
//   renew --all of 1,000 Xero sets among 10,000 clients × 3 sets, against a
//   token endpoint that answers each request after 20 ms and after 100 ms,
//   8 at a time: floor 1,000 × latency / 8 plus the wall time of "status" on
//   the same file (start-up and load); each run's CPU time beside it;
//   status over 10,000 clients: floor the store's load of the same file.
//   an open patrondesk while renew --all renews 1,000 of 30,000 sets: the
//   window's CPU time over the run, as a share of one core.

#include "skills/store/credentialstore.h"
#include "tests/support/standinserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLocale>
#include <QProcess>
#include <QTextStream>

#include <sys/resource.h>
#include <QThread>

#include <algorithm>

#include <unistd.h>

namespace {

// The default count of sets named on the renew command line; --sets overrides it, clamped to 1 to
// kStatusClients.
constexpr int kRenewSets = 1000;
constexpr int kAnswerDelaysMs[] = {20, 100};
// Passed as --jobs and used as the divisor of the renew floor: 1,000 sets answered after 20 ms
// over 8 jobs give 2,500 ms plus start-up.
constexpr int kJobs = 8;
constexpr int kStatusClients = 10000;
constexpr int kDeskClients = 10000;
// The desk run must send exactly this many token requests, one per set that still holds a refresh
// token.
constexpr int kDeskRenewed = 1000;
constexpr int kDeskAnswerDelayMs = 20;
// The largest share of one core, in percent, the window may use while renew runs.
constexpr double kDeskTargetPercent = 5.0;

// Every text carries the index so that sets differ; expiry is counted from the moment of the call,
// so sets expire expiresInSeconds after the file is made.
skills::ServiceCredential tokenSet(int index, qint64 expiresInSeconds)
{
    skills::ServiceCredential set;
    set.clientId = QStringLiteral("bench-client-id-%1").arg(index);
    set.clientSecret = QStringLiteral("bench-client-secret-%1-").arg(index) + QString(40, QLatin1Char('s'));
    set.refreshToken = QStringLiteral("bench-refresh-%1-").arg(index) + QString(60, QLatin1Char('r'));
    set.accessToken = QStringLiteral("bench-access-%1-").arg(index) + QString(1200, QLatin1Char('a'));
    set.idToken = QStringLiteral("bench-id-%1-").arg(index) + QString(900, QLatin1Char('i'));
    set.expiresAt = QDateTime::currentDateTimeUtc().addSecs(expiresInSeconds).toString(Qt::ISODate);
    set.tenantId = QStringLiteral("bench-tenant-%1").arg(index);
    set.scope = QStringLiteral("accounting.transactions offline_access");
    set.tokenType = QStringLiteral("Bearer");
    return set;
}

// \a clients clients, each with the services given, written in one transaction.
bool makeDatabase(const QString &path, int clients, const QStringList &services, QString *error)
{
    // Deleting first lets loadFromFile create an empty store with its schema before updateClients
    // writes into it.
    QFile::remove(path);
    skills::CredentialStore store;
    if (!store.loadFromFile(path, error))
        return false;
    QStringList names;
    for (int index = 0; index < clients; ++index)
        names << QStringLiteral("Client %1").arg(index, 5, 10, QLatin1Char('0'));
    // next counts the callback's calls, so each call stores the sets of the next number; all
    // clients are written by the single updateClients call.
    int next = 0;
    return store.updateClients(
        names,
        [&](skills::ClientProfile &stored, bool, QString *) {
            const int index = next++;
            for (const QString &service : services)
                stored.services.insert(service, tokenSet(index, 3600));
            return true;
        },
        error);
}

// The desk figure's file: every client holds three sets with tokens of a
// realistic size; only the first kDeskRenewed clients' Xero sets hold a
// refresh token, so they are the only sets renew --all can renew.
bool makeDeskDatabase(const QString &path, QString *error)
{
    QFile::remove(path);
    skills::CredentialStore store;
    if (!store.loadFromFile(path, error))
        return false;
    QStringList names;
    for (int index = 0; index < kDeskClients; ++index)
        names << QStringLiteral("Client %1").arg(index, 5, 10, QLatin1Char('0'));
    int next = 0;
    return store.updateClients(
        names,
        [&](skills::ClientProfile &stored, bool, QString *) {
            const int index = next++;
            for (const QString &service : {QStringLiteral("qbo"), QStringLiteral("xero"), QStringLiteral("deputy")}) {
                skills::ServiceCredential set = tokenSet(index, 6 * 3600);
                set.accessToken = QStringLiteral("bench-access-%1-").arg(index) + QString(1200, QLatin1Char('a'));
                // Client 999's set keeps its refresh token and client 1000's loses it, so renew
                // --all finds exactly kDeskRenewed renewable sets.
                if (service != QLatin1String("xero") || index >= kDeskRenewed)
                    set.refreshToken.clear();
                stored.services.insert(service, set);
            }
            return true;
        },
        error);
}

// User plus system CPU time of process \a pid so far, in seconds; negative when unreadable.
double cpuSeconds(qint64 pid)
{
    // Reads the kernel's per-process stat file, so this works only where /proc is mounted.
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray line = stat.readAll();
    // The command name may hold blanks; the fields after it are fixed.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // Fewer than 13 fields after the command name means utime and stime are absent, and the caller
    // gets -1.
    if (fields.size() < 13)
        return -1;
    const double ticks = double(sysconf(_SC_CLK_TCK));
    // Skipping past the last ')' and the blank after it makes field 0 the process state, so utime
    // and stime, the 14th and 15th fields of the whole line, sit at 11 and 12. Ticks become
    // seconds: at 100 ticks per second, 250 ticks are 2.5 s.
    return (fields.at(11).toDouble() + fields.at(12).toDouble()) / ticks; // utime, stime
}

// Waits until \a pid has used no CPU for a while: the window has loaded and shown its list.
void waitUntilIdle(qint64 pid, int quietMs, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    double last = cpuSeconds(pid);
    int quiet = 0;
    // Samples every 100 ms; an interval under 5 ms of CPU adds 100 ms to the quiet count and any
    // busier one resets it, so quietMs 1500 needs 15 calm samples in a row. After timeoutMs it
    // returns either way. An unreadable stat gives -1 twice, a difference of 0, which counts as
    // quiet.
    while (clock.elapsed() < timeoutMs && quiet < quietMs) {
        QThread::msleep(100);
        const double now = cpuSeconds(pid);
        quiet = now - last < 0.005 ? quiet + 100 : 0;
        last = now;
    }
}

struct Timed
{
    // The defaults of -1 in every field mark a program that never started.
    double ms = -1;
    double cpuMs = -1; // user and system time of the program
    int exitCode = -1;
};

double childrenCpuMs()
{
    rusage usage{};
    // RUSAGE_CHILDREN counts only children that have been waited for, so a program's CPU time
    // shows up here only after it has been reaped.
    getrusage(RUSAGE_CHILDREN, &usage);
    return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3
        + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

// Runs the program while this process's event loop serves the stand-in.
Timed runProgram(const QString &program, const QStringList &arguments, const QProcessEnvironment &environment)
{
    QProcess process;
    process.setProcessEnvironment(environment);
    // Output is discarded instead of being read through pipes by this process.
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    QEventLoop loop;
    QObject::connect(&process, &QProcess::finished, &loop, &QEventLoop::quit);
    const double cpuBefore = childrenCpuMs();
    QElapsedTimer clock;
    clock.start();
    process.start(program, arguments);
    // A program that doesn't start within 30 s returns a Timed with every field at -1.
    if (!process.waitForStarted(30000))
        return {};
    if (process.state() != QProcess::NotRunning)
        loop.exec();
    Timed timed;
    // Wall time stops when finished arrives, before the reap below.
    timed.ms = double(clock.nsecsElapsed()) / 1e6;
    process.waitForFinished(); // reaped, so its time counts among the children's
    timed.cpuMs = childrenCpuMs() - cpuBefore;
    // A crash gives -1 instead of whatever exit code QProcess reports.
    timed.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return timed;
}

double median(QList<double> samples)
{
    std::sort(samples.begin(), samples.end());
    // For even counts this takes the upper middle: 20, 30, 40, 50 give 40. An empty list gives 0.
    return samples.isEmpty() ? 0 : samples.at(samples.size() / 2);
}

QString milliseconds(double ms)
{
    // 1234.5 gives "1.23 s" and 987.64 gives "987.6 ms".
    return ms >= 1000 ? QStringLiteral("%1 s").arg(ms / 1000, 0, 'f', 2) : QStringLiteral("%1 ms").arg(ms, 0, 'f', 1);
}

void row(QTextStream &out, const QString &figure, double measured, double floor, double target)
{
    // A measured 3,000 ms against a floor of 2,600 ms is 1.15×, within a 1.2 target; only a ratio
    // above the target marks the row as missed.
    const double ratio = measured / floor;
    out << "| " << figure << " | " << milliseconds(measured) << " | " << milliseconds(floor) << " | "
        << QString::number(ratio, 'f', 2) << "× | ≤ " << QString::number(target, 'g', 3) << "×"
        << (ratio > target ? QStringLiteral(" (missed)") : QString()) << " |\n";
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("tallyforge command-line benchmarks against their floors"));
    parser.addHelpOption();
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Directory for the benchmark data."),
                                  QStringLiteral("dir"));
    const QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Directory of the built programs."),
                                 QStringLiteral("dir"));
    const QCommandLineOption repeats(QStringLiteral("repeats"),
                                     QStringLiteral("Samples of the status figure (default 7)."), QStringLiteral("n"),
                                     QStringLiteral("7"));
    const QCommandLineOption only(QStringLiteral("only"), QStringLiteral("Run one figure: renew, status or desk."),
                                  QStringLiteral("figure"));
    const QCommandLineOption sets(
        QStringLiteral("sets"), QStringLiteral("Sets the renew figure renews (default 1000; fewer for a quick look)."),
        QStringLiteral("n"), QString::number(kRenewSets));
    parser.addOptions({work, bin, repeats, only, sets});
    parser.process(app);

    const QString here = QCoreApplication::applicationDirPath();
    const QString workDirectory = parser.isSet(work) ? parser.value(work) : QDir(here).filePath(QStringLiteral("data"));
    QDir().mkpath(workDirectory);
    const QString program = QDir(parser.isSet(bin) ? parser.value(bin) : QDir(here).filePath(QStringLiteral("../bin")))
                                .filePath(QStringLiteral("tallyforge"));
    // Only the status figure uses this count; the start-up baseline of the renew figure always
    // takes 3 samples.
    const int samples = std::max(1, parser.value(repeats).toInt());
    QTextStream out(stdout);
    QTextStream err(stderr);
    QString error;

    // Without --only all three figures run; any value other than the three names runs none, though
    // the shared file is still made and the header printed.
    const bool runRenew = !parser.isSet(only) || parser.value(only) == QLatin1String("renew");
    const bool runStatus = !parser.isSet(only) || parser.value(only) == QLatin1String("status");
    const bool runDesk = !parser.isSet(only) || parser.value(only) == QLatin1String("desk");
    // The header is printed and flushed first, so each row appears as soon as its figure is done.
    out << "| Figure | Measured | Floor | Ratio | Target |\n|---|---:|---:|---:|---:|\n";
    out.flush();

    QProcessEnvironment baseEnvironment = QProcessEnvironment::systemEnvironment();
    // The child programs inherit this process's environment minus XERO_CLIENT_SECRET.
    baseEnvironment.remove(QStringLiteral("XERO_CLIENT_SECRET"));

    // --- renew --all ---------------------------------------------------------
    // One file of 10,000 clients × 3 sets serves both figures; renew names
    // 1,000 clients and their Xero sets.
    const QString database = QDir(workDirectory).filePath(QStringLiteral("clients-%1.sqlite").arg(kStatusClients));
    err << "making " << kStatusClients << " clients × 3 sets...\n";
    err.flush();
    // The shared file is rebuilt on every run, with an hour's expiry counted from now.
    if (!makeDatabase(database, kStatusClients,
                      {QStringLiteral("qbo"), QStringLiteral("xero"), QStringLiteral("deputy")}, &error)) {
        err << error << '\n';
        return 2;
    }
    if (runRenew) {
        // A non-numeric --sets reads as 0 and is clamped to 1.
        const int renewSets = std::clamp(parser.value(sets).toInt(), 1, kStatusClients);
        StandInServer server;
        if (!server.start()) {
            err << "cannot start the stand-in\n";
            return 2;
        }
        // Captured by reference: the handler counts every token request and uses the delay set for
        // the current latency.
        int requests = 0;
        int delayMs = 0;
        server.setFallback([&requests, &delayMs](const StandInServer::Request &) {
            ++requests;
            // As large as Xero's: a 1.2 KB access token and an id token.
            StandInServer::Reply reply = StandInServer::Reply::json(
                200,
                QJsonObject{{QStringLiteral("access_token"),
                             QStringLiteral("bench-new-access-%1-").arg(requests) + QString(1200, QLatin1Char('a'))},
                            {QStringLiteral("refresh_token"), QStringLiteral("bench-new-refresh-%1").arg(requests)},
                            {QStringLiteral("id_token"),
                             QStringLiteral("bench-new-id-%1-").arg(requests) + QString(900, QLatin1Char('i'))},
                            {QStringLiteral("expires_in"), 1800},
                            {QStringLiteral("token_type"), QStringLiteral("Bearer")},
                            {QStringLiteral("scope"), QStringLiteral("accounting.transactions offline_access")}});
            reply.delayMs = delayMs;
            return reply;
        });
        QProcessEnvironment environment = baseEnvironment;
        environment.insert(QStringLiteral("TALLYFORGE_ENDPOINTS"),
                           QStringLiteral("xero-token=%1/xero/token;broker=%1/v1/broker").arg(server.baseUrl()));
        QStringList renewArguments{QStringLiteral("-c"),        database,
                                   QStringLiteral("renew"),     QStringLiteral("--all"),
                                   QStringLiteral("--service"), QStringLiteral("xero"),
                                   QStringLiteral("--jobs"),    QString::number(kJobs)};
        // Spreads the named clients evenly: with 1,000 sets the step is 10,000 / 1,000 = 10,
        // naming Client 00000, 00010 up to 09990; with 3 sets the step is 3333, naming 00000,
        // 03333 and 06666.
        for (int index = 0; index < renewSets; ++index)
            renewArguments
                << QStringLiteral("Client %1").arg(index * (kStatusClients / renewSets), 5, 10, QLatin1Char('0'));
        const QStringList statusArguments{QStringLiteral("-c"), database, QStringLiteral("status")};

        for (const int latency : kAnswerDelaysMs) {
            delayMs = latency;
            // Start-up and load: status on the same file, next to the run.
            QList<double> statuses, statusCpu;
            // Three status runs per latency, right before the renew run, so the start-up cost is
            // taken under the same machine load.
            for (int sample = 0; sample < 3; ++sample) {
                const Timed status = runProgram(program, statusArguments, baseEnvironment);
                statuses << status.ms;
                statusCpu << status.cpuMs;
            }
            const double startup = median(statuses);
            // Reset so the check below sees only this run's requests; any count other than one per
            // named set stops the benchmark with code 2.
            requests = 0;
            const Timed renew = runProgram(program, renewArguments, environment);
            if (renew.exitCode != 0 || requests != renewSets) {
                err << "renew --all ended with " << renew.exitCode << " after " << requests << " requests\n";
                return 2;
            }
            // 1,000 sets answered after 100 ms with 8 jobs give 12,500 ms plus the median status
            // time.
            const double renewFloor = double(renewSets) * latency / kJobs + startup;
            row(out,
                QStringLiteral("`tallyforge renew --all --jobs 8`, %1 Xero sets of 10,000 clients × 3 sets, answers "
                               "after %2 ms (floor: %1 × %2 ms / 8 + `status` %3); CPU: renew %4, status %5")
                    .arg(QLocale(QLocale::English).toString(renewSets))
                    .arg(latency)
                    .arg(milliseconds(startup), milliseconds(renew.cpuMs), milliseconds(median(statusCpu))),
                renew.ms, renewFloor, 1.2);
            out.flush();
        }
    }

    // --- status ------------------------------------------------------------
    if (runStatus) {
        const QString &statusDatabase = database;
        QList<double> loads, statuses;
        for (int sample = 0; sample < samples; ++sample) {
            // Each sample opens a fresh store, so the floor covers opening the file as well as
            // reading it.
            skills::CredentialStore store;
            QElapsedTimer clock;
            clock.start();
            if (!store.loadFromFile(statusDatabase, &error)) {
                err << error << '\n';
                return 2;
            }
            loads << double(clock.nsecsElapsed()) / 1e6;
            // Closed before the child runs, so this process holds no connection to the file during
            // the timed command.
            store.close();
            const Timed status = runProgram(
                program, {QStringLiteral("-c"), statusDatabase, QStringLiteral("status"), QStringLiteral("--json")},
                baseEnvironment);
            if (status.exitCode != 0) {
                err << "status ended with " << status.exitCode << '\n';
                return 2;
            }
            statuses << status.ms;
        }

        // The floor is the median in-process load; the command may take up to 1.5 times as long.
        row(out,
            QStringLiteral("`tallyforge status --json`, 10,000 clients × 3 sets (floor: `loadFromFile` of the file)"),
            median(statuses), median(loads), 1.5);
    }
    // --- an open patrondesk while renew runs --------------------------------
    if (runDesk) {
        StandInServer server;
        if (!server.start()) {
            err << "cannot start the stand-in\n";
            return 2;
        }
        int requests = 0;
        server.setFallback([&requests](const StandInServer::Request &) {
            ++requests;
            StandInServer::Reply reply = StandInServer::Reply::json(
                200,
                QJsonObject{{QStringLiteral("access_token"),
                             QStringLiteral("bench-new-access-%1-").arg(requests) + QString(1200, QLatin1Char('n'))},
                            {QStringLiteral("refresh_token"), QStringLiteral("bench-new-refresh-%1").arg(requests)},
                            {QStringLiteral("expires_in"), 1800},
                            {QStringLiteral("token_type"), QStringLiteral("Bearer")}});
            // Every answer is delayed by the same fixed amount, unlike the renew figure's two
            // delays.
            reply.delayMs = kDeskAnswerDelayMs;
            return reply;
        });
        QProcessEnvironment environment = baseEnvironment;
        environment.insert(QStringLiteral("TALLYFORGE_ENDPOINTS"),
                           QStringLiteral("xero-token=%1/xero/token;broker=%1/v1/broker").arg(server.baseUrl()));
        QProcessEnvironment deskEnvironment = baseEnvironment;
        // The offscreen platform lets the window start and draw without a display.
        deskEnvironment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));

        const QString deskDatabase = QDir(workDirectory).filePath(QStringLiteral("desk-10000.sqlite"));
        err << "making " << kDeskClients << " clients × 3 sets...\n";
        err.flush();
        if (!makeDeskDatabase(deskDatabase, &error)) {
            err << error << '\n';
            return 2;
        }
        QProcess desk;
        desk.setProcessEnvironment(deskEnvironment);
        desk.setStandardOutputFile(QProcess::nullDevice());
        desk.setStandardErrorFile(QProcess::nullDevice());
        // The window program is looked up in the same directory as the command-line program.
        desk.start(QDir(QFileInfo(program).absolutePath()).filePath(QStringLiteral("patrondesk")),
                   {QStringLiteral("-c"), deskDatabase});
        if (!desk.waitForStarted(30000)) {
            err << "patrondesk did not start\n";
            return 2;
        }
        // Waits up to two minutes for 1.5 s of quiet, so loading and first drawing are over before
        // the CPU baseline is taken.
        waitUntilIdle(desk.processId(), 1500, 120000);
        const double before = cpuSeconds(desk.processId());
        QElapsedTimer clock;
        clock.start();
        // No client names are given, so renew --all goes through the whole file and renews only
        // the sets that still hold a refresh token.
        const Timed renew = runProgram(program,
                                       {QStringLiteral("-c"), deskDatabase, QStringLiteral("renew"),
                                        QStringLiteral("--all"), QStringLiteral("--jobs"), QString::number(kJobs)},
                                       environment);
        // The window sees the last write at its next look at the file.
        QThread::msleep(1000);
        const double wall = double(clock.nsecsElapsed()) / 1e9;
        const double used = cpuSeconds(desk.processId()) - before;
        // The window is killed only after its last reading, so its shutdown is not counted, and
        // before any check below can return.
        desk.kill();
        desk.waitForFinished(10000);
        // before below zero means the window's stat could not be read, so no share can be
        // computed.
        if (renew.exitCode != 0 || requests != kDeskRenewed || before < 0) {
            err << "renew --all ended with " << renew.exitCode << " after " << requests << " requests\n";
            return 2;
        }
        // 0.3 s of window CPU over 6 s of wall time is 5.0 %, right at the target.
        const double percent = 100.0 * used / wall;
        out << "| patrondesk open on 10,000 clients × 3 sets while `tallyforge renew --all --jobs 8` renews 1,000 "
               "(answers after 20 ms; renew took "
            << milliseconds(renew.ms) << ", window CPU " << milliseconds(used * 1000) << " over "
            << milliseconds(wall * 1000) << ") | " << QString::number(percent, 'f', 1) << " % of a core | — | — | ≤ "
            << QString::number(kDeskTargetPercent, 'g', 3) << " %"
            << (percent > kDeskTargetPercent ? QStringLiteral(" (missed)") : QString()) << " |\n";
        out.flush();
    }
    // Misses show only in the table; the exit code stays 0 once every figure has run.
    return 0;
}
