/*
 * Implements remove. It resolves the optional set name, then asks for confirmation unless --yes
 * was given. It then either removes the whole client or drops one service key inside an update of
 * the stored client, and afterwards forgets the matching renewal history.
 */
#include "tallyforge/removecommand.h"

#include <QCommandLineParser>

using skills::ClientProfile;

namespace tallyforge {

RemoveCommand::RemoveCommand()
    : StoreCommand(QStringLiteral("remove"), tr("remove a client or one of its sets"), tr("CLIENT [SERVICE] [--yes]"),
                   tr("Removes a client with all its sets, or only its SERVICE set. Asks first on a terminal; "
                      "elsewhere --yes is required."),
                   {false, CommandContext::StoreContents::Clients, ClientArguments::First})
    , m_yes({QStringLiteral("y"), QStringLiteral("yes")}, tr("Remove without asking."))
{
    addOption(m_yes);
    addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    addPositionalArgument(QStringLiteral("SERVICE"), tr("Only this set."), QStringLiteral("[SERVICE]"));
}

// Only the count is checked here: no positional argument, or more than two, is a usage error.
std::optional<int> RemoveCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError(context, tr("remove takes CLIENT and an optional SERVICE"));
    return std::nullopt;
}

int RemoveCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                                    const QStringList &clients)
{
    const QString client = clients.first();
    // value(1) gives an empty string when no SERVICE was typed, and that selects removing the
    // whole client.
    QString service = parser.positionalArguments().value(1);
    if (!service.isEmpty()) {
        const std::optional<QString> resolved = context.resolveSet(client, service);
        // An unresolved set name ends with status 2; no message is written here.
        if (!resolved)
            return 2;
        service = *resolved;
    }

    const QString what = service.isEmpty() ? tr("client %1 and all its sets").arg(plain(client))
                                           : tr("the %1 set of %2").arg(plain(service), plain(client));
    if (!parser.isSet(m_yes)) {
        if (const std::optional<int> done = refused(context, what))
            return *done;
    }

    QString error;
    bool removed = false;
    if (service.isEmpty()) {
        removed = context.store().removeClient(client, &error);
    } else {
        // The set is removed inside the update callback, so it is taken from the client as stored.
        // When the key is absent, the callback returns false and its reason is written into the
        // error text.
        removed = context.store().updateClient(
            client,
            [&](ClientProfile &stored, bool, QString *why) {
                if (stored.services.remove(service) == 0) {
                    *why = tr("%1 has no %2 set").arg(client, service);
                    return false;
                }
                return true;
            },
            &error);
    }
    // A false result with no error text is reported as the client having gone since it was
    // resolved.
    if (!removed)
        return context.fail(error.isEmpty() ? tr("%1 was removed meanwhile").arg(client) : error);
    // This runs only after a successful removal. An empty service stands for the whole client here
    // as above, and no error is collected.
    context.store().forgetRenewals(client, service, nullptr);
    context.err() << tr("Removed %1.").arg(what) << '\n';
    return 0;
}

// Returns nullopt to go ahead. Without a terminal on standard input nobody can be asked, so the
// command fails. Otherwise only y or yes, in any case and with surrounding spaces, proceeds;
// anything else, an empty line included, gives 1.
std::optional<int> RemoveCommand::refused(CommandContext &context, const QString &what) const
{
    if (!context.inputIsTerminal())
        return context.fail(tr("Not removing %1 without --yes: standard input is not a terminal").arg(what));
    context.err() << tr("Remove %1? [y/N] ").arg(what);
    context.err().flush();
    const QString answer = context.in().readLine().trimmed().toLower();
    if (answer != QLatin1String("y") && answer != QLatin1String("yes")) {
        context.err() << tr("Nothing removed.") << '\n';
        return 1;
    }
    return std::nullopt;
}

} // namespace tallyforge
