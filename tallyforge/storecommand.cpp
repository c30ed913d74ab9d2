/*
 * Drives every store command through the same steps: check the arguments, read the endpoints when
 * needed, open the store, turn typed client names into stored ones, then run. A failed open or an
 * unresolvable name ends with exit status 2. Otherwise checkArguments may end the command with a
 * status of its own choosing.
 */
#include "tallyforge/storecommand.h"

#include <QCommandLineParser>
#include <QSet>

namespace tallyforge {

StoreCommand::StoreCommand(const QString &name, const QString &summary, const QString &usage,
                           const QString &description, const Needs &needs)
    : Command(name, summary, usage, description)
    , m_needs(needs)
{ }

int StoreCommand::execute(CommandContext &context, const QCommandLineParser &parser)
{
    if (const std::optional<int> done = checkArguments(context, parser))
        return *done;
    if (m_needs.endpoints && !context.openEndpoints())
        return 2;
    if (!context.openStore(storeMustExist(parser), m_needs.contents))
        return 2;

    // Only the positional arguments that Needs marks as clients are resolved: with First, "acme
    // qbo" keeps just "acme".
    QStringList typed = parser.positionalArguments();
    if (m_needs.clients == ClientArguments::None)
        typed.clear();
    else if (m_needs.clients == ClientArguments::First)
        typed = typed.mid(0, 1);
    QStringList clients;
    QSet<QString> named;
    for (const QString &name : std::as_const(typed)) {
        const std::optional<QString> stored = context.resolveClient(name);
        if (!stored)
            return 2;
        // Two typed names that mean the same stored client pass it once, at the place it was first
        // typed.
        if (!named.contains(*stored)) {
            named.insert(*stored);
            clients << *stored;
        }
    }
    return executeWithStore(context, parser, clients);
}

} // namespace tallyforge
