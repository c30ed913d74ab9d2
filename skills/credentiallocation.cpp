/*
 * Works out where the shared credential database lives. A command-line value comes first, then an
 * environment variable, then the caller's fallback, which is either the per-user configuration
 * path or the path beside the installed programs. The command-line helpers share one option so
 * every program spells it the same way, and credentialPathFromArguments() builds and processes a
 * whole parser for programs that need nothing else.
 */
#include "skills/credentiallocation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace skills {

QString defaultCredentialPath()
{
    // The names are filled in only when empty, because QStandardPaths builds the configuration
    // directory from them; a program that set its own names keeps them.
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));

    QString directory = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // writableLocation() can return an empty path, and the directory is then built from the home
    // path instead.
    if (directory.isEmpty())
        directory = QDir::homePath() + QStringLiteral("/.config/tallyforge");
    return directory + QStringLiteral("/credentials.sqlite");
}

QString programPrefix(const QString &programDirectory)
{
    QDir directory(programDirectory);
    // For example "/usr/local/bin" gives "/usr/local", which puts the database at
    // "/usr/local/config/credentials.sqlite".
    directory.cdUp(); // stays put at the root
    return directory.path();
}

QString programRelativeCredentialPath()
{
    return QDir(programPrefix(QCoreApplication::applicationDirPath()))
        .filePath(QStringLiteral("config/credentials.sqlite"));
}

QCommandLineOption credentialsOption()
{
    return QCommandLineOption({QStringLiteral("c"), QStringLiteral("credentials")},
                              QCoreApplication::translate("skills", "Path to the shared credentials database file."),
                              QCoreApplication::translate("skills", "file"));
}

QString credentialPathFrom(const QCommandLineParser &parser, const QCommandLineOption &option,
                           const QString &fallback)
{
    // An empty option counts as absent, so a script can pass "-c ''".
    const QString value = parser.value(option);
    if (!value.isEmpty())
        return value;
    // A non-empty option wins, then a non-empty environment variable, then the fallback.
    const QString environment = qEnvironmentVariable("TALLYFORGE_CREDENTIALS");
    return environment.isEmpty() ? fallback : environment;
}

QString credentialPathFromArguments(const QStringList &arguments, const QString &description,
                                    const QString &fallback)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = credentialsOption();
    parser.addOption(credentials);
    // process() prints the help or version text and exits the program, and it also exits after
    // reporting an unknown option, so the return below runs only for a usable command line.
    parser.process(arguments);
    return credentialPathFrom(parser, credentials, fallback);
}

} // namespace skills
