/*
 * Installs the built project once into a temporary prefix in initTestCase(), and checks that tree:
 * programs, shipped skills byte for byte, an empty config directory, gzip manual pages, and no
 * desktop entries. Two tests start an installed program, or library code, from that prefix to show
 * that the database and the skills are found relative to bin/ and not to the working directory.
 * debianPackage() builds the .deb with cpack and inspects it with dpkg-deb. It checks the control
 * fields, the exact file list, links, systemd units, desktop entries, the maintainer script and
 * lintian's tags. Build settings arrive as TALLYFORGE_ macros, and a tool they leave empty causes
 * a skip.
 */
#include "skills/skillfiles/skillrepository.h"
#include "specbench/skilldirectory.h"
#include "tests/support/testenvironment.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

namespace {

QStringList installedPrograms()
{
    // The macro is comma-separated, and SkipEmptyParts turns an empty macro into an empty list,
    // which initTestCase() rejects.
    return QStringLiteral(TALLYFORGE_INSTALLED_PROGRAMS).split(QLatin1Char(','), Qt::SkipEmptyParts);
}

// Every program but the two terminal ones has a window and so a desktop entry.
QStringList windowedPrograms()
{
    QStringList programs = installedPrograms();
    // removeAll does nothing when one of the two terminal programs was not built.
    programs.removeAll(QStringLiteral("setupconsole"));
    programs.removeAll(QStringLiteral("tallyforge"));
    return programs;
}

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    // A file that cannot be opened reads as an empty byte array.
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Files below \a root, as paths relative to it; links count, even those whose
// target lies outside \a root.
QSet<QString> filesBelow(const QString &root)
{
    QSet<QString> files;
    QDirIterator it(root, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.insert(QDir(root).relativeFilePath(it.next()));
    return files;
}

} // namespace

class tst_Install : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void layout();
    void programRelativeDatabase_data();
    void programRelativeDatabase();
    void programRelativeSkills();
    void debianPackage();

private:
    // One install for the whole object: the directory lives as long as the test object, so every
    // slot inspects the same tree.
    QTemporaryDir m_prefix;
    QString bin() const { return m_prefix.filePath(QStringLiteral("bin")); }
};

void tst_Install::initTestCase()
{
    QVERIFY(m_prefix.isValid());
    QVERIFY2(!installedPrograms().isEmpty(), "no program is built");
    // cmake --install copies the build directory's install set into the temporary prefix, with two
    // minutes allowed.
    const testenv::RunResult install = testenv::run(QStringLiteral(TALLYFORGE_CMAKE),
                                                    {QStringLiteral("--install"), QStringLiteral(TALLYFORGE_BUILD_DIR),
                                                     QStringLiteral("--prefix"), m_prefix.path()},
                                                    QByteArray(), 120000);
    // A failure here fails initTestCase(), and Qt then runs no other slot, since they all need
    // this tree.
    QVERIFY2(install.finished && install.exitCode == 0, install.err.constData());
}

void tst_Install::layout()
{
    const QDir prefix(m_prefix.path());

    for (const QString &program : installedPrograms()) {
        const QFileInfo installed(prefix.filePath(QStringLiteral("bin/") + program));
        QVERIFY2(installed.isFile() && installed.isExecutable(), qPrintable(program));
    }

    // The shipped skills, byte for byte, and nothing else.
    const QString shipped = QDir(testenv::sourceDir()).filePath(QStringLiteral("skills/data"));
    const QString installedSkills = prefix.filePath(QStringLiteral("skills/data"));
    const QSet<QString> shippedFiles = filesBelow(shipped);
    // An empty source set would make the equality below pass trivially, so it is checked first.
    QVERIFY(!shippedFiles.isEmpty());
    // Equal sets catch missing and extra files; the byte comparison below then catches changed
    // contents.
    QCOMPARE(filesBelow(installedSkills), shippedFiles);
    for (const QString &file : shippedFiles)
        QVERIFY2(readBytes(QDir(installedSkills).filePath(file)) == readBytes(QDir(shipped).filePath(file)),
                 qPrintable(file));

    // config/ is there for the programs to create the database in, and empty.
    const QFileInfo config(prefix.filePath(QStringLiteral("config")));
    QVERIFY(config.isDir());
    // Hidden entries count too, so even a single dot-file fails the check.
    QVERIFY(QDir(config.filePath()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));

    // The pages are checked only when the build macro says they were built.
    if (TALLYFORGE_WITH_MANPAGES) {
        for (const QString &program : installedPrograms()) {
            const QByteArray page = readBytes(prefix.filePath(QStringLiteral("share/man/man1/%1.1.gz").arg(program)));
            QVERIFY2(page.startsWith("\x1f\x8b"), qPrintable(program)); // gzip
        }
    }

    // Desktop entries name the package's absolute paths; a prefix has none.
    QVERIFY(!QFileInfo::exists(prefix.filePath(QStringLiteral("share/applications"))));
    QVERIFY(!QFileInfo::exists(prefix.filePath(QStringLiteral("usr"))));
}

void tst_Install::programRelativeDatabase_data()
{
    QTest::addColumn<QString>("program");
    // patrondesk only reads: it makes no database (tst_clientmanagerwindow).
    for (const char *program : {"rosterprobe", "setupwizard"}) {
        // A program missing from this build gives no row rather than a failure.
        if (installedPrograms().contains(QLatin1String(program)))
            QTest::addRow("%s", program) << QString::fromLatin1(program);
    }
}

void tst_Install::programRelativeDatabase()
{
    QFETCH(QString, program);
    const QString database = m_prefix.filePath(QStringLiteral("config/credentials.sqlite"));
    // Removing any earlier database first makes the size check below prove that this run created
    // it.
    QFile::remove(database);

    // Started from elsewhere, so a path relative to the working directory
    // would land somewhere else.
    QTemporaryDir elsewhere;
    QVERIFY(elsewhere.isValid());
    QProcess process;
    process.setWorkingDirectory(elsewhere.path());
    // The program's stderr goes to the test's own stderr for diagnosis; its stdout is not read.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(QDir(bin()).filePath(program), QStringList());
    QVERIFY2(process.waitForStarted(), qPrintable(process.errorString()));

    // Polls for up to 30 s until the database exists and holds content.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(database).size() > 0, 30000);
    QCOMPARE(process.state(), QProcess::Running); // opened it and went on to its window
    // Once the database exists the program has done what is tested, so it is killed rather than
    // closed.
    process.kill();
    process.waitForFinished();

    // The database holds secrets: the program creates it owner-only.
    const QFile::Permissions permissions = QFileInfo(database).permissions();
    // Neither group nor others may read or write the file; the owner's bits are not checked.
    QVERIFY(!(permissions & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther)));
    // Nothing may appear in the working directory, so no file was created relative to it.
    QVERIFY(QDir(elsewhere.path()).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden));
    QFile::remove(database);
}

void tst_Install::programRelativeSkills()
{
    // The skill editor only reads its default directory, so nothing outside
    // shows which one it opened; resolve it from the installed bin/ instead.
    skills::SkillRepository repository;
    QString error;
    // No explicit directory is passed, only the installed bin/, so the default must be derived
    // from the program's location.
    QVERIFY(specbench::loadStartDirectory(&repository, QString(), bin(), &error));
    QVERIFY2(error.isEmpty(), qPrintable(error));
    // Canonical paths on both sides keep symbolic links in the temporary path from causing a
    // mismatch.
    QCOMPARE(repository.root().canonicalPath(), QDir(m_prefix.filePath(QStringLiteral("skills/data"))).canonicalPath());

    QSet<QString> loaded;
    for (const skills::SkillDocument &document : repository.skills())
        loaded.insert(QFileInfo(document.path).fileName());
    // Every shipped file must have loaded as a skill, compared by file name.
    QCOMPARE(loaded, filesBelow(m_prefix.filePath(QStringLiteral("skills/data"))));
}

void tst_Install::debianPackage()
{
    // These macros are empty when the build found no such tool; the validator is optional and only
    // skips its own check.
    const QString dpkgDeb = QStringLiteral(TALLYFORGE_DPKG_DEB);
    const QString validate = QStringLiteral(TALLYFORGE_DESKTOP_FILE_VALIDATE);
    if (dpkgDeb.isEmpty() || QStringLiteral(TALLYFORGE_CPACK).isEmpty())
        QSKIP("dpkg-deb or cpack is not installed");

    QTemporaryDir out;
    QVERIFY(out.isValid());
    // cpack runs the DEB generator with the build's CPack configuration and writes into out, with
    // three minutes allowed.
    const testenv::RunResult cpack =
        testenv::run(QStringLiteral(TALLYFORGE_CPACK),
                     {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                      QStringLiteral(TALLYFORGE_BUILD_DIR "/CPackConfig.cmake"), QStringLiteral("-B"), out.path()},
                     QByteArray(), 180000);
    QVERIFY2(cpack.finished && cpack.exitCode == 0, (cpack.out + cpack.err).constData());
    const QStringList packages = QDir(out.path()).entryList({QStringLiteral("*.deb")}, QDir::Files);
    QCOMPARE(packages.size(), 1);
    const QString deb = QDir(out.path()).filePath(packages.first());

    // Reads one control field with dpkg-deb -f; a failure gives an empty string, which each
    // comparison below rejects.
    const auto field = [&](const QString &name) {
        const testenv::RunResult r = testenv::run(dpkgDeb, {QStringLiteral("-f"), deb, name});
        return r.exitCode == 0 ? QString::fromUtf8(r.out).trimmed() : QString();
    };
    QCOMPARE(field(QStringLiteral("Package")), QStringLiteral("tallyforge"));
    QCOMPARE(field(QStringLiteral("Version")), QStringLiteral("1.0.0"));

    // Depends: the Qt run-time packages, no development package.
    QSet<QString> depends;
    const QString dependsField = field(QStringLiteral("Depends"));
    // Splits on commas, then on | between alternatives, and keeps only the package name:
    // libqt6sql6 (>= 6.4) becomes libqt6sql6, and qt6-qpa-plugins:any becomes qt6-qpa-plugins.
    for (const QString &alternatives : dependsField.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        for (const QString &relation : alternatives.split(QLatin1Char('|'), Qt::SkipEmptyParts))
            depends.insert(relation.trimmed().section(QLatin1Char(' '), 0, 0).section(QLatin1Char(':'), 0, 0));
    }
    // No development package may appear, not even as an alternative.
    for (const QString &name : depends)
        QVERIFY2(!name.endsWith(QLatin1String("-dev")), qPrintable(dependsField));
    for (const char *runtime : {"libqt6core6", "libqt6gui6", "libqt6widgets6", "libqt6network6", "libqt6sql6",
                                "libqt6sql6-sqlite", "qt6-qpa-plugins"})
        QVERIFY2(depends.contains(QLatin1String(runtime)), qPrintable(dependsField));
    // A team's store on PostgreSQL needs the driver, a single user's file does not.
    QVERIFY2(field(QStringLiteral("Recommends")).startsWith(QLatin1String("libqt6sql6-psql")),
             qPrintable(field(QStringLiteral("Recommends"))));

    // Contents: the prefix layout under /opt/tallyforge plus the desktop entries.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    // dpkg-deb -x unpacks the data files into root, so the paths below are relative to the
    // filesystem root that the package installs into.
    const testenv::RunResult extract = testenv::run(dpkgDeb, {QStringLiteral("-x"), deb, root.path()});
    QVERIFY2(extract.exitCode == 0, extract.err.constData());
    const QSet<QString> files = filesBelow(root.path());
    // The expected set follows the same macros as the package, so any missing or extra file fails
    // the comparison.
    QSet<QString> expected;
    for (const QString &program : installedPrograms()) {
        expected.insert(QStringLiteral("opt/tallyforge/bin/") + program);
        if (TALLYFORGE_WITH_MANPAGES)
            expected.insert(QStringLiteral("opt/tallyforge/share/man/man1/%1.1.gz").arg(program));
    }
    for (const QString &program : windowedPrograms())
        expected.insert(QStringLiteral("usr/share/applications/tallyforge-%1.desktop").arg(program));
    expected.insert(QStringLiteral("usr/share/doc/tallyforge/copyright"));
    expected.insert(QStringLiteral("usr/share/doc/tallyforge/changelog.gz"));
    // The tallyforge program adds the /usr/bin link, its page link and the four renewal units, two
    // for users and two for the system.
    const bool withTallyforge = installedPrograms().contains(QStringLiteral("tallyforge"));
    if (withTallyforge) {
        expected.insert(QStringLiteral("usr/bin/tallyforge"));
        if (TALLYFORGE_WITH_MANPAGES)
            expected.insert(QStringLiteral("usr/share/man/man1/tallyforge.1.gz"));
        for (const char *unit :
             {"usr/lib/systemd/user/tallyforge-renew.service", "usr/lib/systemd/user/tallyforge-renew.timer",
              "lib/systemd/system/tallyforge-renew.service", "lib/systemd/system/tallyforge-renew.timer"})
            expected.insert(QLatin1String(unit));
    }
    for (const QString &skill : filesBelow(QDir(testenv::sourceDir()).filePath(QStringLiteral("skills/data"))))
        expected.insert(QStringLiteral("opt/tallyforge/skills/data/") + skill);
    QCOMPARE(files, expected);
    // filesBelow lists no directories, so config is checked on its own.
    QVERIFY(QFileInfo(root.filePath(QStringLiteral("opt/tallyforge/config"))).isDir());

    if (withTallyforge) {
        // On the PATH, and its page where man looks for pages of /usr/bin.
        QCOMPARE(QFileInfo(root.filePath(QStringLiteral("usr/bin/tallyforge"))).symLinkTarget(),
                 QStringLiteral("/opt/tallyforge/bin/tallyforge"));
        if (TALLYFORGE_WITH_MANPAGES)
            QCOMPARE(QFileInfo(root.filePath(QStringLiteral("usr/share/man/man1/tallyforge.1.gz"))).symLinkTarget(),
                     QStringLiteral("/opt/tallyforge/share/man/man1/tallyforge.1.gz"));
        // The timers renew every quarter hour what expires within 30 minutes,
        // and the package never enables them.
        for (const char *unit : {"usr/lib/systemd/user/tallyforge-renew", "lib/systemd/system/tallyforge-renew"}) {
            const QByteArray service = readBytes(root.filePath(QLatin1String(unit) + QStringLiteral(".service")));
            // The service must run renew with a 30-minute window on whatever database -c names;
            // \S+ accepts any path without spaces.
            QVERIFY2(QRegularExpression(QStringLiteral("\nExecStart=/usr/bin/tallyforge -c \\S+ renew --due 30m\n"))
                         .match(QString::fromUtf8(service))
                         .hasMatch(),
                     unit);
            // *:0/15 fires at minute 0 and every 15 minutes after it, in every hour.
            QVERIFY(readBytes(root.filePath(QLatin1String(unit) + QStringLiteral(".timer")))
                        .contains("\nOnCalendar=*:0/15\n"));
        }
        // The system unit holds a database of every client's tokens: systemd
        // rates its sandbox 3.0 or better (lower is safer).
        const QString analyze = QStandardPaths::findExecutable(QStringLiteral("systemd-analyze"));
        if (!analyze.isEmpty()) {
            // --threshold=30 makes systemd-analyze exit nonzero when the unit's exposure exceeds
            // 3.0; on failure only the last 600 bytes of its output are shown.
            const testenv::RunResult rating = testenv::run(
                analyze,
                {QStringLiteral("security"), QStringLiteral("--offline=yes"), QStringLiteral("--threshold=30"),
                 root.filePath(QStringLiteral("lib/systemd/system/tallyforge-renew.service"))});
            QVERIFY2(rating.exitCode == 0, rating.out.right(600).constData());
        }
    }

    // Desktop entries are valid and start the package's programs, each on the
    // group's database that the system timer renews (the per-user timer keeps
    // the user's own file), so every menu entry shows the same clients.
    QString sharedDatabase;
    if (withTallyforge) {
        const QString system =
            QString::fromUtf8(readBytes(root.filePath(QStringLiteral("lib/systemd/system/tallyforge-renew.service"))));
        // The system unit's -c argument names the group's database that each desktop entry must
        // also open.
        sharedDatabase =
            QRegularExpression(QStringLiteral("\nExecStart=/usr/bin/tallyforge -c (\\S+) ")).match(system).captured(1);
        QCOMPARE(sharedDatabase, QStringLiteral("/opt/tallyforge/config/credentials.sqlite"));
        // The user unit instead points TALLYFORGE_CREDENTIALS at a file under the user's home,
        // which systemd writes as %h.
        const QString user = QString::fromUtf8(
            readBytes(root.filePath(QStringLiteral("usr/lib/systemd/user/tallyforge-renew.service"))));
        QVERIFY(user.contains(QStringLiteral(
            "\nEnvironment=TALLYFORGE_CREDENTIALS=%h/.config/Quorvane/tallyforge/credentials.sqlite\n")));
    } else {
        // Without the tallyforge program there is no unit to read the path from, so it is fixed
        // here.
        sharedDatabase = QStringLiteral("/opt/tallyforge/config/credentials.sqlite");
    }
    for (const QString &program : windowedPrograms()) {
        const QString entry =
            root.filePath(QStringLiteral("usr/share/applications/tallyforge-%1.desktop").arg(program));
        const QString text = QString::fromUtf8(readBytes(entry));
        // specbench's entry starts it without a -c argument.
        const QString exec = program == QLatin1String("specbench")
            ? QStringLiteral("/opt/tallyforge/bin/specbench")
            : QStringLiteral("/opt/tallyforge/bin/%1 -c %2").arg(program, sharedDatabase);
        // Both searches are framed by newlines, so Exec and TryExec must match whole lines.
        QVERIFY2(text.contains(QStringLiteral("\nExec=%1\n").arg(exec)), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("\nTryExec=/opt/tallyforge/bin/%1\n").arg(program)), qPrintable(text));
        if (!validate.isEmpty()) {
            const testenv::RunResult valid = testenv::run(validate, {entry});
            // desktop-file-validate must exit with 0 and print nothing, so warnings fail the check
            // too.
            QVERIFY2(valid.exitCode == 0 && valid.out.isEmpty(), (valid.out + valid.err).constData());
        }
    }

    // The maintainer script that gives the operators' group the config directory.
    QTemporaryDir control;
    QVERIFY(control.isValid());
    QVERIFY(testenv::run(dpkgDeb, {QStringLiteral("-e"), deb, control.path()}).exitCode == 0);
    const QFileInfo postinst(control.filePath(QStringLiteral("postinst")));
    QVERIFY(postinst.isExecutable());
    // dpkg-statoverride gives the config directory owner root, group tallyforge and mode 2770.
    QVERIFY(readBytes(postinst.filePath()).contains("dpkg-statoverride --update --add root tallyforge 2770"));
    // The script has no systemctl call at all, so installing never enables or starts the timers.
    QVERIFY(!readBytes(postinst.filePath()).contains("systemctl"));

    // Debian's checker finds nothing but the deliberate /opt layout.
    const QString lintian = QStringLiteral(TALLYFORGE_LINTIAN);
    // Skipping here reports the whole slot as skipped, even though every check above has passed.
    if (lintian.isEmpty())
        QSKIP("lintian is not installed");
    const testenv::RunResult checked =
        testenv::run(lintian, {QStringLiteral("--tag-display-limit"), QStringLiteral("0"), deb}, QByteArray(), 300000);
    QVERIFY2(checked.finished, checked.err.constData());
    // A tag line is a severity letter, the package name and the tag; from E: tallyforge: some-tag
    // it captures some-tag.
    const QRegularExpression tagLine(QStringLiteral("^[EWIPXCO]: \\S+: (\\S+)"));
    QStringList unexpected;
    for (const QString &line : QString::fromUtf8(checked.out).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QRegularExpressionMatch match = tagLine.match(line);
        // Any line that is not a tag line, or that carries any other tag, is collected and shown
        // in the failure.
        if (!match.hasMatch() || match.captured(1) != QLatin1String("dir-or-file-in-opt"))
            unexpected << line;
    }
    QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
}

QTEST_GUILESS_MAIN(tst_Install)
#include "tst_install.moc"
