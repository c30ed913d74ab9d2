/*
 * Works out where the credential database lives and how a program is told which one to open.
 * Per-user paths come from Qt's standard locations, and one path sits next to the installed
 * program. The shared -c/--credentials option is read before the TALLYFORGE_CREDENTIALS
 * environment variable, and that before a fallback. credentialPathFromArguments ties these
 * together for a program's command line, and the option's help describes the fallback in words
 * that hold on any machine.
 */
#include "skills/store/credentiallocation.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

namespace skills {

QString defaultCredentialPath()
{
    // AppConfigLocation is built from these names, so they are filled in first for a program that
    // set none.
    if (QCoreApplication::organizationName().isEmpty())
        QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    if (QCoreApplication::applicationName().isEmpty())
        QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));

    QString directory = QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation);
    // With no writable location known, the application's folder under the home directory's .config
    // is used.
    if (directory.isEmpty())
        directory = QDir::homePath() + QStringLiteral("/.config/tallyforge");
    return directory + QStringLiteral("/credentials.sqlite");
}

QString perUserCredentialPath()
{
    // Only a program carrying the suite's own names can use AppConfigLocation; any other gets the
    // generic configuration directory joined with the suite's names by hand.
    if (QCoreApplication::organizationName() == QLatin1String("Quorvane")
        && QCoreApplication::applicationName() == QLatin1String("tallyforge"))
        return defaultCredentialPath();
    // The names another program set for itself must not move the file: ask
    // for the location the suite's names give.
    QString directory = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (directory.isEmpty())
        return QDir::homePath() + QStringLiteral("/.config/tallyforge/credentials.sqlite");
    return directory + QStringLiteral("/Quorvane/tallyforge/credentials.sqlite");
}

QString programPrefix(const QString &programDirectory)
{
    QDir directory(programDirectory);
    directory.cdUp(); // stays put at the root
    // "/opt/suite/bin" gives "/opt/suite".
    return directory.path();
}

QString programRelativeCredentialPath()
{
    // A program in /opt/suite/bin gets /opt/suite/config/credentials.sqlite.
    return QDir(programPrefix(QCoreApplication::applicationDirPath()))
        .filePath(QStringLiteral("config/credentials.sqlite"));
}

QCommandLineOption credentialsOption(const QString &fallback)
{
    QString description = QCoreApplication::translate("skills", "Path to the shared credentials database file.");
    if (!fallback.isEmpty()) {
        // Said without this machine's particulars where they vary, so the
        // manual page built from the help is true on every machine.
        QString where;
        const QString home = QDir::homePath();
        // Three wordings: the program-relative file described in words; a path under home
        // shortened with "~" (/home/u/.config/x becomes ~/.config/x); anything else as it stands.
        // An empty home or a home of "/" is never shortened.
        if (fallback == programRelativeCredentialPath())
            where = QCoreApplication::translate("skills",
                                                "config/credentials.sqlite one level above this program's "
                                                "folder");
        else if (!home.isEmpty() && home != QLatin1String("/") && fallback.startsWith(home + QLatin1Char('/')))
            where = QLatin1Char('~') + fallback.mid(home.size());
        else
            where = fallback;
        // Without a fallback, the help names neither the environment variable nor a default.
        description += QLatin1Char(' ')
            + QCoreApplication::translate("skills",
                                          "Without it, the file or postgresql:// address in "
                                          "TALLYFORGE_CREDENTIALS, else %1.")
                  .arg(where);
    }
    return QCommandLineOption({QStringLiteral("c"), QStringLiteral("credentials")}, description,
                              QCoreApplication::translate("skills", "file"));
}

QString credentialPathFrom(const QCommandLineParser &parser, const QCommandLineOption &option, const QString &fallback)
{
    // An empty option counts as absent, so a script can pass "-c ''".
    const QString value = parser.value(option);
    if (!value.isEmpty())
        return value;
    const QString environment = qEnvironmentVariable("TALLYFORGE_CREDENTIALS");
    // An empty environment variable counts as unset too.
    return environment.isEmpty() ? fallback : environment;
}

QString credentialPathFromArguments(const QStringList &arguments, const QString &description, const QString &fallback)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description);
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = credentialsOption(fallback);
    parser.addOption(credentials);
    parser.process(arguments);
    // Reached only when process() accepted the arguments, so the option's value can be read.
    return credentialPathFrom(parser, credentials, fallback);
}

} // namespace skills
