/*
 * Runs the "test" command. It checks that one or two positional arguments were given and picks
 * which of the client's sets to try. It then hands them to ConnectionTestRun, whose exit status
 * the command returns.
 */
#include "tallyforge/testcommand.h"

#include "tallyforge/connectiontestrun.h"

#include <QCommandLineParser>

namespace tallyforge {

// Needs: endpoints are read and only the first positional argument is a client, so SERVICE is
// never resolved as one.
TestCommand::TestCommand()
    : StoreCommand(
        QStringLiteral("test"), tr("ask a service whether a client's stored set works"), tr("CLIENT [SERVICE]"),
        tr("Asks each service with one read-only request whether the client's stored set works: QuickBooks Online "
           "for the company, Xero for the organisations, Deputy for the user. A refused token is renewed once and "
           "the request sent again. Prints one line per set. Exit status 0 when every set checked is ok, 1 when "
           "one needs a person (needs reconnect: sign in again; app credentials refused: fix the app's client ID "
           "or secret, or the broker's API key), 2 when one failed temporarily, failed otherwise or could not be "
           "checked. A set found ok ends a temporary renewal failure that status reports."),
        {true, CommandContext::StoreContents::Clients, ClientArguments::First})
{
    addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    addPositionalArgument(QStringLiteral("SERVICE"), tr("qbo, xero or deputy (default: every set that holds tokens)."),
                          QStringLiteral("[SERVICE]"));
}

std::optional<int> TestCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError(context, tr("test takes CLIENT and an optional SERVICE"));
    return std::nullopt;
}

int TestCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &clients)
{
    // StoreCommand has already resolved the single client argument, whose presence checkArguments
    // ensured.
    const QString client = clients.first();
    QStringList services;
    if (const std::optional<int> failed = chooseServices(context, parser, client, &services))
        return *failed;
    ConnectionTestRun run(context, client);
    return run.run(services);
}

std::optional<int> TestCommand::chooseServices(CommandContext &context, const QCommandLineParser &parser,
                                               const QString &client, QStringList *services)
{
    const QStringList positional = parser.positionalArguments();
    // A named service is resolved against this client's sets; a failure there ends the command
    // with status 2.
    if (positional.size() == 2) {
        const std::optional<QString> service = context.resolveSet(client, positional.at(1));
        if (!service)
            return 2;
        services->append(*service);
        return std::nullopt;
    }
    // The lookup is dereferenced unchecked, relying on the name that execute resolved from the
    // store.
    const skills::ClientProfile profile = *context.store().findClient(client, Qt::CaseSensitive);
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        // A set counts when it holds an access token or a refresh token; sets with neither are
        // skipped.
        if (!it->accessToken.isEmpty() || !it->refreshToken.isEmpty())
            services->append(it.key());
    }
    // With no such set, the command ends with whatever status context.fail gives.
    if (services->isEmpty())
        return context.fail(tr("%1 holds no tokens to test; connect an account first").arg(client));
    return std::nullopt;
}

} // namespace tallyforge
