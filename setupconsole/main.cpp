/*
 * Starts the console first-run setup. It takes the database path from the arguments and stops with
 * exit status 2 when the service endpoint settings report a problem. Otherwise it hands the
 * standard streams and a credential store to ConsoleSetup, and the result of run becomes the exit
 * status.
 */
#include "setupconsole/consolesetup.h"

#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "skills/common/version.h"
#include "skills/net/serviceendpoints.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <unistd.h>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    const QString databasePath = skills::credentialPathFromArguments(
        QCoreApplication::arguments(), ConsoleSetup::tr("Interactive first-run wizard for credential setup"),
        skills::defaultCredentialPath());

    QTextStream input(stdin);
    QTextStream output(stdout);
    QTextStream errors(stderr);
    // A misspelt item would leave a service at its real address.
    const QString endpoints = skills::ServiceEndpoints::settingProblem();
    if (!endpoints.isEmpty()) {
        errors << "setupconsole: " << endpoints << '\n';
        return 2;
    }
    skills::CredentialStore store;
    // The stdin descriptor is passed only when stdin is a terminal, else -1. Progress output
    // likewise depends on stdout being a terminal.
    ConsoleSetup setup(&store, input, output, errors, ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1);
    setup.setProgressOnTerminal(::isatty(STDOUT_FILENO));
    return setup.run(databasePath);
}
