/*
 * Entry point. It sets the application's identity and wraps the standard streams in a console that
 * records which of them are terminals and how wide standard output is. It then hands the arguments
 * to Commands with the default credential path; the result is the exit status.
 */
#include "skills/store/credentiallocation.h"
#include "skills/common/version.h"
#include "tallyforge/commands.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// Returns the width of the terminal on fd in columns. It asks the kernel's window size first, then
// reads COLUMNS; a non-number, zero or negative value gives 0, meaning unknown.
int terminalColumns(int fd)
{
    winsize size{};
    if (::ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    // A terminal that does not say (a serial line, say): what the shell set.
    bool ok = false;
    const int columns = qEnvironmentVariableIntValue("COLUMNS", &ok);
    return ok && columns > 0 ? columns : 0;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    QTextStream input(stdin);
    QTextStream output(stdout);
    QTextStream errors(stderr);
    // Standard input's descriptor is passed only when it is a terminal, -1 otherwise.
    const tallyforge::CommandContext::Console console{input,
                                                      output,
                                                      errors,
                                                      ::isatty(STDIN_FILENO) ? STDIN_FILENO : -1,
                                                      ::isatty(STDOUT_FILENO) != 0,
                                                      ::isatty(STDERR_FILENO) != 0,
                                                      terminalColumns(STDOUT_FILENO)};
    tallyforge::Commands commands(console, skills::defaultCredentialPath());
    return commands.run(QCoreApplication::arguments());
}
