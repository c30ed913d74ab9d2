#include "setupconsole/consolesetup.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(ConsoleSetup::tr("Interactive first-run wizard for credential setup"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOption(credentials);
    parser.process(app);
    const QString databasePath = skills::credentialPathFrom(parser, credentials, skills::defaultCredentialPath());

    QTextStream input(stdin);
    QTextStream output(stdout);
    QTextStream errors(stderr);
    skills::CredentialStore store;
    ConsoleSetup setup(&store, input, output, errors, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
    return setup.run(databasePath);
}
