/*
 * Tests how specbench chooses and loads the skill directory at start.
 * programRelativeSkillDirectory maps a program's bin directory to the sibling skills/data.
 * loadStartDirectory loads an explicit path or, when none is given, that default into a
 * SkillRepository. A missing or unreadable default loads nothing and reports no error, while a
 * missing explicit path fails with a message. The last two tests run the built program with
 * --version and --help.
 */
#include "specbench/skilldirectory.h"

#include "skills/skillfiles/skillrepository.h"
#include "tests/support/testenvironment.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <unistd.h>

class tst_SkillDirectory : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void programRelativeDefault();
    void pathOption();
    void shippedSkills();
    void commandLine_data();
    void commandLine();
};

void tst_SkillDirectory::programRelativeDefault()
{
    QTemporaryDir prefix;
    QVERIFY(prefix.isValid());
    const QDir top(prefix.path());
    QVERIFY(top.mkpath(QStringLiteral("bin")));
    const QString bin = top.filePath(QStringLiteral("bin"));
    // cleanPath on both sides lets the ".." spelling compare equal to a resolved path.
    QCOMPARE(QDir::cleanPath(specbench::programRelativeSkillDirectory(bin)),
             QDir::cleanPath(bin + QStringLiteral("/../skills/data")));

    // No shipped directory: an empty repository and no message.
    skills::SkillRepository repository;
    // Error is pre-filled so the test can see that a silent load leaves it untouched.
    QString error = QStringLiteral("untouched");
    QVERIFY(specbench::loadStartDirectory(&repository, QString(), bin, &error));
    QCOMPARE(error, QStringLiteral("untouched"));
    QVERIFY(repository.skills().isEmpty());
    // reload returns false because the empty load gave the repository nothing it could reload.
    QVERIFY(!repository.reload(nullptr));

    // The sibling skills/data is picked up.
    QVERIFY(top.mkpath(QStringLiteral("skills/data")));
    QVERIFY(testenv::writeFile(top.filePath(QStringLiteral("skills/data/invoice.skill.json")), "{}"));
    // Once skills/data exists, loading the same repository again finds it.
    QVERIFY(specbench::loadStartDirectory(&repository, QString(), bin, &error));
    QCOMPARE(repository.skills().size(), 1);
    // A listed name drops only the last suffix, so "invoice.skill.json" becomes "invoice.skill".
    QCOMPARE(repository.skills().first().name, QStringLiteral("invoice.skill"));
    QCOMPARE(repository.root().canonicalPath(), QDir(top.filePath(QStringLiteral("skills/data"))).canonicalPath());

    // A shipped directory that cannot be read is passed over silently. Root
    // reads any file, so it loads as an unprivileged user here.
    const QString locked = top.filePath(QStringLiteral("skills/data/settings.skill"));
    QVERIFY(testenv::writeFile(locked, "{}"));
    // The file is left with write permission only, so no one but root can read it.
    QVERIFY(QFile::setPermissions(locked, QFileDevice::WriteOwner));
    // The top folder gets read and enter rights for group and others, so a user other than the
    // owner can reach the locked file below it.
    QVERIFY(QFile::setPermissions(top.path(),
                                  QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                                      | QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther
                                      | QFileDevice::ExeOther));
    const uid_t euid = ::geteuid();
    // Root reads files whatever their permissions, so a root run switches its effective user id,
    // and the row is skipped if that fails.
    if (euid == 0 && ::seteuid(65534) != 0)
        QSKIP("cannot read as an unprivileged user");
    // This is checked as the switched user: if even the readable file cannot be seen, the
    // temporary folder lies out of that user's reach.
    const bool reachable = QFileInfo::exists(top.filePath(QStringLiteral("skills/data/invoice.skill.json")));
    skills::SkillRepository other;
    const bool loaded = specbench::loadStartDirectory(&other, QString(), bin, &error);
    // The original effective user is restored before anything can end the test. The short circuit
    // skips seteuid when nothing was switched.
    QVERIFY(::geteuid() == euid || ::seteuid(euid) == 0);
    if (!reachable)
        QSKIP("the temporary folder is out of an unprivileged user's reach");
    QVERIFY(loaded);
    QCOMPARE(error, QStringLiteral("untouched"));
    // The whole shipped directory is passed over, not only the locked file, so even the readable
    // skill is missing.
    QVERIFY(other.skills().isEmpty());
}

void tst_SkillDirectory::pathOption()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QVERIFY(testenv::writeFile(dir.filePath(QStringLiteral("payroll.skill")), "{}"));
    // A program directory with shipped skills, which the option overrides.
    QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("prefix/skills/data")));
    QVERIFY(testenv::writeFile(dir.filePath(QStringLiteral("prefix/skills/data/shipped.skill")), "{}"));
    const QString bin = dir.filePath(QStringLiteral("prefix/bin"));

    skills::SkillRepository repository;
    QString error;
    // An explicit path takes precedence over the shipped directory next to bin.
    QVERIFY2(specbench::loadStartDirectory(&repository, dir.path(), bin, &error), qPrintable(error));
    QCOMPARE(repository.skills().size(), 1);
    QCOMPARE(repository.skills().first().name, QStringLiteral("payroll"));

    const QString missing = dir.filePath(QStringLiteral("missing"));
    skills::SkillRepository other;
    // An explicit path that does not exist fails, and the message names it.
    QVERIFY(!specbench::loadStartDirectory(&other, missing, bin, &error));
    QCOMPARE(error, QStringLiteral("Skill directory does not exist: %1").arg(missing));
    QVERIFY(other.skills().isEmpty());
}

void tst_SkillDirectory::shippedSkills()
{
    // What the program opens by default when started from the build tree or an install.
    const QDir shipped(specbench::programRelativeSkillDirectory(testenv::binDir()));
    if (!shipped.exists())
        QSKIP("the shipped skills have not been copied next to bin/");
    skills::SkillRepository repository;
    QString error;
    QVERIFY2(specbench::loadStartDirectory(&repository, QString(), testenv::binDir(), &error), qPrintable(error));
    const QList<skills::SkillDocument> documents = repository.skills();
    // At least four shipped skills must be present, and each must have a description.
    QVERIFY(documents.size() >= 4);
    for (const skills::SkillDocument &document : documents)
        QVERIFY2(!document.description.isEmpty(), qPrintable(document.path));
}

void tst_SkillDirectory::commandLine_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<QStringList>("expected");
    QTest::addRow("version") << QStringLiteral("--version") << QStringList({QStringLiteral("VozivOzevaz 1.0.0")});
    QTest::addRow("help") << QStringLiteral("--help")
                          << QStringList({QStringLiteral("Qt-based editor for skill definition files"),
                                          QStringLiteral("-p, --path <path>"),
                                          QStringLiteral("Path to the skill directory.")});
}

void tst_SkillDirectory::commandLine()
{
    QFETCH(QString, argument);
    QFETCH(QStringList, expected);

    // Runs the built program as its own process with this one option, then checks that it finished
    // with exit code 0.
    const testenv::RunResult result = testenv::run(testenv::program(QStringLiteral("specbench")), {argument});
    QVERIFY(result.finished);
    QCOMPARE(result.exitCode, 0);
    const QString out = QString::fromUtf8(result.out);
    for (const QString &text : expected)
        QVERIFY2(out.contains(text), qPrintable(out));
}

QTEST_GUILESS_MAIN(tst_SkillDirectory)
#include "tst_skilldirectory.moc"
