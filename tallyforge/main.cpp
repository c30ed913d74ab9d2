#include "skills/credentiallocation.h"
#include "skills/version.h"
#include "tallyforge/commands.h"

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

    QTextStream input(stdin);
    QTextStream output(stdout);
    QTextStream errors(stderr);
    const tallyforge::CommandContext::Console console{input,
                                                      output,
                                                      errors,
                                                      ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
                                                      ::isatty(STDOUT_FILENO) != 0,
                                                      ::isatty(STDERR_FILENO) != 0};
    tallyforge::Commands commands(console, skills::defaultCredentialPath());
    return commands.run(QCoreApplication::arguments());
}
