/*
 * Implements the "api-key" command with three actions. "set" reads a secret line and checks the
 * key's prefix before storing it. "clear" removes the stored key, and "show" prints the prefix
 * with a fixed mask. Status messages go to standard error, so standard output carries only the
 * masked key.
 */
#include "tallyforge/apikeycommand.h"

#include <QCommandLineParser>

using skills::CredentialStore;

namespace tallyforge {

ApiKeyCommand::ApiKeyCommand()
    : StoreCommand(QStringLiteral("api-key"), tr("set, clear or show the broker API key"), tr("set|clear|show"),
                   tr("Manages the broker API key. \"set\" reads the key from standard input (without echo on a "
                      "terminal) and checks it starts with \"%1\"; \"clear\" removes it; \"show\" prints it masked "
                      "(exit status 1 when none is stored).")
                       .arg(CredentialStore::apiKeyPrefix()),
                   {})
{
    addPositionalArgument(QStringLiteral("ACTION"), tr("set, clear or show."), QStringLiteral("set|clear|show"));
}

std::optional<int> ApiKeyCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    // Exactly one argument, and it must be set, clear or show; "show extra" or "list" gives a
    // usage error.
    if (positional.size() != 1
        || !QStringList({QStringLiteral("set"), QStringLiteral("clear"), QStringLiteral("show")})
                .contains(positional.first()))
        return usageError(context, tr("api-key takes one of set, clear, show"));
    return std::nullopt;
}

bool ApiKeyCommand::storeMustExist(const QCommandLineParser &parser) const
{
    // Reads the first argument without a size check, so it relies on an argument being present;
    // any action but set needs an existing store.
    return parser.positionalArguments().first() != QLatin1String("set");
}

// The client list is not used, because the key belongs to the store, not to a client.
int ApiKeyCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    const QString action = parser.positionalArguments().first();
    if (action == QLatin1String("set"))
        return set(context);
    if (action == QLatin1String("clear")) {
        QString error;
        if (!context.store().clearAPIKey(&error))
            return context.fail(error);
        context.err() << tr("API key cleared.") << '\n';
        return 0;
    }
    return show(context);
}

int ApiKeyCommand::set(CommandContext &context) const
{
    // The prompt text is passed in so the read can show it; an empty line counts as no key.
    const QString key = context.readSecretLine(tr("Broker API key: "));
    if (key.isEmpty())
        return context.fail(tr("No API key on standard input"));
    // The prefix check runs before anything is written, so a mistyped key leaves the stored one in
    // place.
    if (!key.startsWith(CredentialStore::apiKeyPrefix()))
        return context.fail(tr("The API key must start with \"%1\"").arg(CredentialStore::apiKeyPrefix()));
    QString error;
    if (!context.store().setAPIKey(key, &error))
        return context.fail(error);
    context.err() << tr("API key stored.") << '\n';
    return 0;
}

int ApiKeyCommand::show(CommandContext &context) const
{
    QString error;
    const QString key = context.store().getAPIKey(&error);
    // A failed read is told apart from an absent key by the error text, not by the empty result.
    if (!error.isEmpty())
        return context.fail(error);
    if (key.isEmpty()) {
        context.err() << tr("No API key stored.") << '\n';
        // No key is not a failure of the command, but status 1 lets scripts test for it.
        return 1;
    }
    // The output is the prefix followed by eight asterisks for every key, so neither length nor
    // content shows.
    context.out() << CredentialStore::apiKeyPrefix() << QStringLiteral("*").repeated(8) << '\n';
    return 0;
}

} // namespace tallyforge
