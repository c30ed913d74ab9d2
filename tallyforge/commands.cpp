/*
 * Builds the tallyforge command line: the constructor fills one ordered list of subcommands, and
 * run() parses the global options. run() handles help and version itself, sets the store path on
 * the shared context, then hands the remaining arguments to the subcommand found by name.
 * description() builds the help's subcommand table from the same list, so the order of
 * registration is the order shown. Help and version return 0 and a missing subcommand returns 2;
 * otherwise the status is whatever the usage error or the subcommand returns.
 */
#include "tallyforge/commands.h"

#include "skills/store/credentiallocation.h"
#include "tallyforge/apicommand.h"
#include "tallyforge/apikeycommand.h"
#include "tallyforge/clientscommand.h"
#include "tallyforge/exportcommand.h"
#include "tallyforge/importcommand.h"
#include "tallyforge/removecommand.h"
#include "tallyforge/renewcommand.h"
#include "tallyforge/statuscommand.h"
#include "tallyforge/testcommand.h"

#include <QCommandLineParser>

namespace tallyforge {

Commands::Commands(const CommandContext::Console &console, const QString &defaultDatabase)
    : m_context(console)
    , m_defaultDatabase(defaultDatabase)
{
    // In the order the help lists them.
    m_commands.push_back(std::make_unique<ClientsCommand>());
    m_commands.push_back(std::make_unique<StatusCommand>());
    m_commands.push_back(std::make_unique<RenewCommand>());
    m_commands.push_back(std::make_unique<TestCommand>());
    m_commands.push_back(std::make_unique<ApiCommand>());
    m_commands.push_back(std::make_unique<ExportCommand>());
    m_commands.push_back(std::make_unique<ImportCommand>());
    m_commands.push_back(std::make_unique<ApiKeyCommand>());
    m_commands.push_back(std::make_unique<RemoveCommand>());
}

Commands::~Commands() = default;

int Commands::run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(description());
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, tr("Displays help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     tr("Displays version information."));
    const QCommandLineOption credentials = skills::credentialsOption(m_defaultDatabase);
    parser.addOptions({help, version, credentials});
    parser.addPositionalArgument(QStringLiteral("subcommand"), tr("What to do (see above)."),
                                 QStringLiteral("SUBCOMMAND [ARGS]"));
    // Everything after the subcommand's name is the subcommand's to read.
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(arguments))
        return m_context.usageError(QString(), parser.errorText());
    const QString usage = tr("Usage: tallyforge [-c STORE] SUBCOMMAND [ARGS]");
    if (parser.isSet(help)) {
        m_context.out() << Command::helpWithUsage(parser, usage);
        return 0;
    }
    if (parser.isSet(version)) {
        m_context.out() << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion() << '\n';
        return 0;
    }
    // Set only after help and version have returned and before the subcommand runs, so the
    // subcommand sees the chosen store through m_context.
    m_context.setDatabasePath(skills::credentialPathFrom(parser, credentials, m_defaultDatabase));

    QStringList rest = parser.positionalArguments();
    // With no subcommand, the help goes to standard error instead of standard output and the
    // status is 2.
    if (rest.isEmpty()) {
        m_context.err() << Command::helpWithUsage(parser, usage);
        return 2;
    }
    // Because options after the first positional are parsed as positionals, rest holds everything
    // the subcommand gets: "export --include-secrets out.json" gives the name "export" and rest
    // ["--include-secrets", "out.json"].
    const QString name = rest.takeFirst();
    if (Command *command = find(name))
        return command->run(m_context, rest);
    // The name is passed through plain() before it is printed, as other text taken from the user
    // is.
    return m_context.usageError(QString(), tr("Unknown subcommand: %1").arg(plain(name)));
}

QString Commands::description() const
{
    QString text = tr("Keeps the suite's OAuth credentials healthy without a window.") + QStringLiteral("\n\n")
        + tr("Subcommands:") + QLatin1Char('\n');
    for (const std::unique_ptr<Command> &command : m_commands)
        text += QStringLiteral("  ") + command->name().leftJustified(13) + command->summary() + QLatin1Char('\n');
    return text + QLatin1Char('\n') + tr("Run \"tallyforge SUBCOMMAND --help\" for a subcommand's options.");
}

Command *Commands::find(const QString &name) const
{
    for (const std::unique_ptr<Command> &command : m_commands) {
        // The match is exact and case-sensitive, and the first registered command with the name
        // wins.
        if (command->name() == name)
            return command.get();
    }
    return nullptr;
}

} // namespace tallyforge
