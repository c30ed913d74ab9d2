/*
 * Times each real program from process start until its marker text arrives, against a minimal
 * floor program of the same kind, and turns the medians into result rows. The constructor makes a
 * private home directory. sample starts one process with that home, the offscreen platform and,
 * for windowed launches, the start-up hook preloaded, then reads one pipe until the marker shows.
 * compare alternates floor and program samples and drops the first pair; measureAll prepares the
 * test data and lists the launches.
 */
#include "bench/startuptimer.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>

namespace bench {

namespace {

// Must match the line the preloaded hook writes to standard error; a substring search finds it
// despite the trailing newline.
const char kWindowMarker[] = "tallyforge-bench: window shown";

} // namespace

StartupTimer::StartupTimer(const Settings &settings, const QString &programDirectory, const QString &benchDirectory)
    : m_settings(settings)
    , m_programDirectory(programDirectory)
    , m_benchDirectory(benchDirectory)
    , m_home(QDir(settings.workDirectory).filePath(QStringLiteral("home")))
{
    // The programs get a home of their own: their defaults, log files and
    // settings must not land in the user's.
    for (const char *sub : {"", "/.config", "/.local/share", "/.cache", "/runtime"})
        QDir().mkpath(m_home + QLatin1String(sub));
    // Qt expects the runtime directory to be private to its owner, i.e. mode 0700.
    QFile::setPermissions(m_home + QStringLiteral("/runtime"), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

double StartupTimer::sample(const Launch &launch, QString *error) const
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("HOME"), m_home);
    environment.insert(QStringLiteral("XDG_CONFIG_HOME"), m_home + QStringLiteral("/.config"));
    environment.insert(QStringLiteral("XDG_DATA_HOME"), m_home + QStringLiteral("/.local/share"));
    environment.insert(QStringLiteral("XDG_CACHE_HOME"), m_home + QStringLiteral("/.cache"));
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_home + QStringLiteral("/runtime"));
    // With the offscreen platform, windows are created and shown without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    // An inherited preload is removed first, so console launches run without one and windowed
    // launches get only the hook.
    environment.remove(QStringLiteral("LD_PRELOAD"));
    if (launch.windowed)
        environment.insert(QStringLiteral("LD_PRELOAD"),
                           QDir(m_benchDirectory).filePath(QStringLiteral("libstartuphook.so")));

    QProcess process;
    process.setProcessEnvironment(environment);
    // Windowed markers come from the hook on standard error, while the console marker comes from
    // the program on standard output. Only that one channel is read in the loop.
    process.setReadChannel(launch.windowed ? QProcess::StandardError : QProcess::StandardOutput);
    QByteArray seen;
    QElapsedTimer timer;
    timer.start();
    process.start(launch.program, launch.arguments);
    double elapsed = -1;
    // All reads share one 30 s budget, and each wait gets what is left: after 12 s, a wait may
    // last 18 s. The marker is searched in all bytes seen so far, so a marker split across two
    // reads still matches.
    while (timer.elapsed() < 30000) {
        if (!process.waitForReadyRead(30000 - int(timer.elapsed())))
            break;
        seen += process.readAll();
        if (seen.contains(launch.marker.toUtf8())) {
            // The time is taken as soon as a read shows the marker, so it includes delivery
            // through the pipe.
            elapsed = double(timer.nsecsElapsed());
            break;
        }
    }
    // The console setup waits for an answer: end of input makes it stop.
    process.closeWriteChannel();
    // The hook ends windowed processes itself, and the console program stops on end of input.
    // Anything still running after 5 s is killed.
    if (!process.waitForFinished(5000)) {
        process.kill();
        process.waitForFinished(5000);
    }
    // On failure the remaining output of both channels is appended, and the first 400 bytes go
    // into the error text along with the exit code.
    if (elapsed < 0) {
        seen += process.readAllStandardOutput() + process.readAllStandardError();
        *error = QStringLiteral("%1 showed no \"%2\" (exit %3): %4")
                     .arg(QFileInfo(launch.program).fileName(), launch.marker)
                     .arg(process.exitCode())
                     .arg(QString::fromLocal8Bit(seen.left(400)));
    }
    return elapsed;
}

ResultRow StartupTimer::compare(const QString &name, const Launch &launch, const Launch &floor,
                                const QString &note) const
{
    ResultRow row;
    row.figure = QStringLiteral("Start-up of `%1`").arg(name);
    // Met when the program's median is at most 1.3 times the floor's.
    row.target = 1.3;
    // A program that was not built gets no target, so it never counts as a miss.
    if (!QFileInfo(launch.program).isExecutable()) {
        row.measured = QStringLiteral("not built");
        row.target = 0;
        row.note = QStringLiteral("skipped");
        return row;
    }
    QList<double> code, base;
    QString error;
    // Runs repeats + 1 rounds, and round 0 is discarded: with repeats = 5 that is 6 rounds and 5
    // kept samples of each. Floor and program alternate within each round.
    for (int r = 0; r <= m_settings.repeats; ++r) {
        const double f = sample(floor, &error);
        const double c = sample(launch, &error);
        // One failed sample abandons the figure. The note carries the failed sample's error, and
        // the program's when both failed.
        if (f < 0 || c < 0) {
            row.measured = QStringLiteral("failed");
            row.note = error;
            row.target = 0;
            return row;
        }
        if (r == 0)
            continue;
        base.append(f);
        code.append(c);
    }
    row.measured = ResultTable::duration(median(code));
    row.floor = ResultTable::duration(median(base));
    // A 130 ms median against a 100 ms floor gives 1.30, exactly at the target and so met.
    row.ratio = median(code) / median(base);
    row.note = note;
    return row;
}

QList<ResultRow> StartupTimer::measureAll(int clients)
{
    QString error;
    // On failure there is a single row with no target or ratio. skillDirectory below receives the
    // same 20 and 4096, so its path matches the set ensured here.
    if (!ensureDatabase(m_settings, clients, &error) || !ensureSkills(m_settings, 20, 4096, &error)) {
        ResultRow row;
        row.figure = QStringLiteral("Start-up");
        row.measured = QStringLiteral("failed");
        row.note = error;
        return {row};
    }
    // Opened by the windows and the setups; start-up writes nothing to it.
    const QString database = databasePath(m_settings, clients);
    const QString skillsPath = skillDirectory(m_settings, 20, 4096);
    const QString credentialsNote = QStringLiteral("%1 clients").arg(clients);

    const Launch windowFloor{QDir(m_benchDirectory).filePath(QStringLiteral("startupfloor_window")),
                             {},
                             true,
                             QString::fromLatin1(kWindowMarker)};
    const Launch consoleFloor{
        QDir(m_benchDirectory).filePath(QStringLiteral("startupfloor_console")), {}, false, QStringLiteral("Ready.")};

    auto program = [this](const QString &name) { return QDir(m_programDirectory).filePath(name); };
    const QStringList credentials{QStringLiteral("--credentials"), database};

    QList<ResultRow> rows;
    // Not a program of the suite: how much of a window's start-up is only
    // the font set-up that any window showing text pays.
    ResultRow fonts = compare(QStringLiteral("startupfloor_window --text"),
                              {windowFloor.program, {QStringLiteral("--text")}, true, windowFloor.marker}, windowFloor,
                              QStringLiteral("reference: floor window with one label"));
    // Clearing the target keeps the ratio visible, but this reference row never gets a verdict and
    // never counts as a miss.
    fonts.target = 0;
    rows.append(fonts);
    for (const QString &name : {QStringLiteral("ledgerprobe"), QStringLiteral("rosterprobe"),
                                QStringLiteral("patrondesk"), QStringLiteral("setupwizard")}) {
        // Each of the four gets the credentials database and the window marker, and is measured
        // against the plain floor window.
        rows.append(compare(name, {program(name), credentials, true, QString::fromLatin1(kWindowMarker)}, windowFloor,
                            credentialsNote));
    }
    rows.append(compare(QStringLiteral("specbench"),
                        {program(QStringLiteral("specbench")),
                         {QStringLiteral("--path"), skillsPath},
                         true,
                         QString::fromLatin1(kWindowMarker)},
                        windowFloor, QStringLiteral("20 skill files")));
    // The console setup is measured to the prompt text on standard output, against the console
    // floor's "Ready.".
    rows.append(compare(
        QStringLiteral("setupconsole"),
        {program(QStringLiteral("setupconsole")), credentials, false, QStringLiteral("Enter a client display name")},
        consoleFloor, credentialsNote + QStringLiteral(", to first prompt")));
    return rows;
}

} // namespace bench
