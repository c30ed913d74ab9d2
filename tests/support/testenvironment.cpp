#include "tests/support/testenvironment.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

namespace testenv {

QString binDir()
{
    // An unset or empty variable falls back to the directory of the running test executable.
    const QString fromEnvironment = qEnvironmentVariable("TALLYFORGE_BIN_DIR");
    return fromEnvironment.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnvironment;
}

QString program(const QString &name)
{
    return QDir(binDir()).filePath(name);
}

QString sourceDir()
{
    // Empty when the variable is unset; there is no fallback here.
    return qEnvironmentVariable("TALLYFORGE_SOURCE_DIR");
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // A partial write returns false even though the file was truncated.
    return file.write(bytes) == bytes.size();
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<unreadable>");
}

RunResult run(const QString &program, const QStringList &arguments, const QByteArray &input, int timeoutMs,
              const QProcessEnvironment &environment)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    // A program that fails to start keeps the defaults: finished false, exitCode -1, and no
    // output.
    if (!process.waitForStarted(timeoutMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    // Standard input is closed even with no input, so a program reading it sees end of file
    // instead of waiting.
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        // After the kill, waitForFinished uses its default timeout so the output can still be read
        // below.
        process.kill();
        process.waitForFinished();
    }
    // A crashed or killed program reports -1, since its exitCode() has no meaning.
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

RunResult runServing(const QString &program, const QStringList &arguments, const QByteArray &input, int timeoutMs,
                     const QProcessEnvironment &environment)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    // The spy is connected before start, so a finished signal emitted during the start or write
    // steps is caught and counted below.
    QSignalSpy ended(&process, &QProcess::finished);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    // A finish already caught counts at once; otherwise wait() runs the event loop for up to
    // timeoutMs.
    result.finished = !ended.isEmpty() || ended.wait(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

void addDatabaseLocationRows()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("expectedFile"); // relative to the temporary root

    QTest::addRow("no option") << QStringList() << QStringLiteral("config/credentials.sqlite");
    // An empty value for --credentials is expected to pick the same default file as giving no
    // option.
    QTest::addRow("empty option") << QStringList({QStringLiteral("--credentials"), QString()})
                                  << QStringLiteral("config/credentials.sqlite");
    QTest::addRow("explicit file") << QStringList({QStringLiteral("-c"), QStringLiteral("@root/elsewhere/db.sqlite")})
                                   << QStringLiteral("elsewhere/db.sqlite");
}

void checkOpensDatabase(const QString &name, QStringList arguments, const QString &expectedFile)
{
    // A copy in <root>/bin makes "one level above the program" a folder the
    // test owns.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("bin")));
    const QString copy = root.filePath(QStringLiteral("bin/") + name);
    QVERIFY(QFile::copy(program(name), copy));
    // Every argument containing "@root" gets the temporary root substituted in place.
    arguments.replaceInStrings(QStringLiteral("@root"), root.path());

    QProcess process;
    // The program's error output goes straight to the test log, which helps when it exits early.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(copy, arguments);
    QVERIFY(process.waitForStarted());
    const QString expected = root.filePath(expectedFile);
    // Polls for up to 60 s until either the database appears or the program has ended.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(expected) || process.state() == QProcess::NotRunning, 60000);
    // The state is read before the kill, because afterwards the program is never running.
    const bool stillRunning = process.state() == QProcess::Running;
    process.kill();
    process.waitForFinished();

    QVERIFY2(stillRunning, "the program ended instead of opening its window");
    QVERIFY(QFileInfo::exists(expected));
    // For a non-default location, the default file must not have been created as well.
    if (expectedFile != QStringLiteral("config/credentials.sqlite"))
        QVERIFY(!QFileInfo::exists(root.filePath(QStringLiteral("config/credentials.sqlite"))));
}

} // namespace testenv
