// The benchmark driver: measures each figure next to its floor and prints one
// Markdown table. "--once KIND PATH" runs a single operation for callgrind;
// "--fixtures" only makes the data and prints where it is.

#include "bench/measurements.h"
#include "bench/resulttable.h"
#include "bench/startuptimer.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QSysInfo>
#include <QTextStream>
#include <QThread>

#include <fstream>

namespace {

// Reads the first three fields of /proc/loadavg, the 1, 5 and 15 minute averages; when the file
// can't be read the fields stay empty and the result is just two blanks.
QString loadAverage()
{
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return QString::fromStdString(one + " " + five + " " + fifteen);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge_bench"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Tallyforge benchmarks, each figure against its floor"));
    parser.addHelpOption();
    const QCommandLineOption work(QStringLiteral("work"), QStringLiteral("Directory for the benchmark data."),
                                  QStringLiteral("dir"));
    const QCommandLineOption bin(QStringLiteral("bin"), QStringLiteral("Directory of the built programs."),
                                 QStringLiteral("dir"));
    const QCommandLineOption repeats(QStringLiteral("repeats"), QStringLiteral("Samples per figure (default 9)."),
                                     QStringLiteral("n"), QStringLiteral("9"));
    const QCommandLineOption only(QStringLiteral("only"),
                                  QStringLiteral("Comma-separated groups: load, writes, watch, lookups, skills, "
                                                 "memory, startup (default: all)."),
                                  QStringLiteral("groups"));
    const QCommandLineOption once(QStringLiteral("once"),
                                  QStringLiteral("Run one operation once (load-store, load-floor, skills-store, "
                                                 "skills-floor) on the path given as argument."),
                                  QStringLiteral("kind"));
    const QCommandLineOption fixtures(QStringLiteral("fixtures"),
                                      QStringLiteral("Only make the data and print where it is."));
    const QCommandLineOption memoryProbe(QStringLiteral("memory-probe"),
                                         QStringLiteral("Internal: load a database and print memory figures."),
                                         QStringLiteral("database"));
    parser.addOptions({work, bin, repeats, only, once, fixtures, memoryProbe});
    parser.addPositionalArgument(QStringLiteral("path"), QStringLiteral("Database or skill directory for --once."));
    parser.process(app);

    // The memory probe and --once are handled before any data directory is made, and the called
    // function's result becomes the exit code.
    if (parser.isSet(memoryProbe))
        return bench::memoryProbe(parser.value(memoryProbe));
    if (parser.isSet(once)) {
        // --once needs exactly one path; otherwise the help is shown and the program exits with
        // code 2.
        if (parser.positionalArguments().size() != 1)
            parser.showHelp(2);
        return bench::runOnce(parser.value(once), parser.positionalArguments().constFirst());
    }

    // Default directories are relative to this program's own directory rather than the current
    // one: the data goes beside it and the programs are looked for in ../bin.
    const QString benchDirectory = QCoreApplication::applicationDirPath();
    bench::Settings settings;
    settings.workDirectory =
        parser.isSet(work) ? parser.value(work) : QDir(benchDirectory).filePath(QStringLiteral("data"));
    // Anything that isn't a positive number gives one sample: "0" and "abc" both become 1.
    settings.repeats = std::max(1, parser.value(repeats).toInt());
    QDir().mkpath(settings.workDirectory);
    const QString programDirectory =
        parser.isSet(bin) ? parser.value(bin) : QDir(benchDirectory).filePath(QStringLiteral("../bin"));

    QTextStream err(stderr);
    if (parser.isSet(fixtures)) {
        QString error;
        // --fixtures builds the three database sizes and the skill directory the groups measure,
        // printing each path on its own line; the first failure ends the program with code 2.
        for (int clients : {1000, 10000, 50000}) {
            if (!bench::ensureDatabase(settings, clients, &error)) {
                err << error << Qt::endl;
                return 2;
            }
            QTextStream(stdout) << bench::databasePath(settings, clients) << Qt::endl;
        }
        if (!bench::ensureSkills(settings, 1000, 4096, &error)) {
            err << error << Qt::endl;
            return 2;
        }
        QTextStream(stdout) << bench::skillDirectory(settings, 1000, 4096) << Qt::endl;
        return 0;
    }

    // Groups run in the order given and a group named twice is measured twice; without --only
    // every group runs.
    QStringList groups = parser.value(only).split(QLatin1Char(','), Qt::SkipEmptyParts);
    if (groups.isEmpty())
        groups = {QStringLiteral("load"),    QStringLiteral("writes"), QStringLiteral("watch"),
                  QStringLiteral("lookups"), QStringLiteral("skills"), QStringLiteral("memory"),
                  QStringLiteral("startup")};

    // The load average is read before and after measuring, so the header shows how busy the
    // machine was while the figures were taken.
    const QString loadBefore = loadAverage();
    bench::ResultTable table;
    for (const QString &group : std::as_const(groups)) {
        // Progress goes to stderr so stdout holds only the header line and the table.
        err << "measuring " << group << " ..." << Qt::endl;
        // Each group adds its rows in turn; the memory group is given this program's own path, the
        // same program that answers --memory-probe.
        if (group == QLatin1String("load"))
            table.add(bench::measureLoad(settings, {1000, 10000, 50000}));
        else if (group == QLatin1String("writes"))
            table.add(bench::measureWrites(settings, 10000));
        else if (group == QLatin1String("watch"))
            table.add(bench::measureWatch(settings, 10000));
        else if (group == QLatin1String("lookups"))
            table.add(bench::measureLookups(settings, 10000));
        else if (group == QLatin1String("skills"))
            table.add(bench::measureSkillReload(settings, 1000, 4096));
        else if (group == QLatin1String("memory"))
            table.add(bench::measureMemory(settings, QCoreApplication::applicationFilePath(), 50000));
        else if (group == QLatin1String("startup"))
            table.add(bench::StartupTimer(settings, programDirectory, benchDirectory).measureAll(100));
        else {
            // An unknown name stops everything with code 2, and the rows of groups already
            // measured are never printed.
            err << "unknown group " << group << Qt::endl;
            return 2;
        }
    }

    QTextStream out(stdout);
    out << "Machine: " << QThread::idealThreadCount() << " cores, " << QSysInfo::prettyProductName()
        << "; load average " << loadBefore << " before, " << loadAverage() << " after. Medians of " << settings.repeats
        << " samples (fewer at 50,000 clients).\n\n";
    table.print(out);
    // Exit code 1 when any row missed its target, 0 when every row met it.
    return table.misses() == 0 ? 0 : 1;
}
