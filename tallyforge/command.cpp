/*
 * Base of every subcommand: constructors collect options and positional arguments, and run()
 * builds a fresh parser from them for each call. run() adds -h/--help and parses. A parse error
 * becomes a usage error, --help prints the command's wrapped description under a tool-specific
 * usage line, and anything else goes to execute(). Because the parser is local to run(), execute()
 * sees it only for the length of that call.
 */
#include "tallyforge/command.h"

#include "tallyforge/commandcontext.h"

#include <QCommandLineParser>

namespace tallyforge {

namespace {

// QCommandLineParser prints a description as it is; help lines stay readable
// in an 80-column terminal and in the manual page made from them.
QString wrapped(const QString &text)
{
    // Each paragraph is greedily wrapped at 79 columns on spaces: a 75-character line plus a
    // 4-character word needs 80, so the word starts a new line. A word longer than 79 is never
    // split, and an empty paragraph stays an empty line.
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString &word : paragraph.split(QLatin1Char(' '))) {
            if (!line.isEmpty() && line.size() + 1 + word.size() > 79) {
                lines << line;
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

} // namespace

Command::Command(const QString &name, const QString &summary, const QString &usage, const QString &description)
    : m_name(name)
    , m_summary(summary)
    , m_usage(usage)
    , m_description(description)
{ }

Command::~Command() = default;

void Command::addOption(const QCommandLineOption &option)
{
    m_options.append(option);
}

void Command::addPositionalArgument(const QString &name, const QString &description, const QString &syntax)
{
    m_positionals.append({name, description, syntax});
}

int Command::run(CommandContext &context, const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.addOptions(m_options);
    for (const Positional &positional : std::as_const(m_positionals))
        parser.addPositionalArgument(positional.name, positional.description, positional.syntax);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, tr("Displays this help."));
    parser.addOption(help);
    // The parser treats the first element as the program, so a name is put before the subcommand's
    // own arguments.
    if (!parser.parse(QStringList{QStringLiteral("tallyforge")} + arguments))
        return usageError(context, parser.errorText());
    if (parser.isSet(help)) {
        // The description is set only when help is printed.
        parser.setApplicationDescription(wrapped(m_description));
        context.out() << helpWithUsage(parser, tr("Usage: tallyforge [-c STORE] %1 %2").arg(m_name, m_usage));
        return 0;
    }
    return execute(context, parser);
}

QString Command::helpWithUsage(const QCommandLineParser &parser, const QString &usage)
{
    QString text = parser.helpText();
    // Everything before the parser's first newline, its own usage line, is swapped for \a usage;
    // the rest of the help stays as the parser made it.
    text.replace(0, text.indexOf(QLatin1Char('\n')), usage);
    return text;
}

int Command::usageError(CommandContext &context, const QString &message) const
{
    return context.usageError(m_name, message);
}

} // namespace tallyforge
