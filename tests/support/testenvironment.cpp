#include "tests/support/testenvironment.h"

#include <QCoreApplication>
#include <QDir>

namespace testenv {

QString binDir()
{
    const QString fromEnvironment = qEnvironmentVariable("TALLYFORGE_BIN_DIR");
    return fromEnvironment.isEmpty() ? QCoreApplication::applicationDirPath() : fromEnvironment;
}

QString program(const QString &name)
{
    return QDir(binDir()).filePath(name);
}

QString sourceDir()
{
    return qEnvironmentVariable("TALLYFORGE_SOURCE_DIR");
}

RunResult run(const QString &program, const QStringList &arguments, const QByteArray &input, int timeoutMs,
              const QProcessEnvironment &environment)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(environment);
    process.start(program, arguments);
    if (!process.waitForStarted(timeoutMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    result.finished = process.waitForFinished(timeoutMs);
    if (!result.finished) {
        process.kill();
        process.waitForFinished();
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

} // namespace testenv
