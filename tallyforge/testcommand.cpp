#include "tallyforge/testcommand.h"

#include "skills/connectioncheck.h"
#include "skills/tokenrefresher.h"

#include <QCommandLineParser>
#include <QEventLoop>

#include <algorithm>

namespace tallyforge {

TestCommand::TestCommand()
    : StoreCommand(
          QStringLiteral("test"), tr("ask a service whether a client's stored set works"), tr("CLIENT [SERVICE]"),
          tr("Asks each service with one read-only request whether the client's stored set works: QuickBooks Online "
             "for the company, Xero for the organisations, Deputy for the user. A refused token is renewed once and "
             "the request sent again. Prints one line per set. Exit status 0 when every set checked is ok, 1 when "
             "one needs a new sign-in, 2 when one failed or could not be checked."),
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

int TestCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                                  const QStringList &clients)
{
    const QString client = clients.first();
    const QStringList positional = parser.positionalArguments();
    QStringList services;
    if (positional.size() == 2) {
        if (!context.requireSet(client, positional.at(1)))
            return 2;
        services.append(positional.at(1));
    } else {
        const skills::ClientProfile profile = *context.store().findClient(client, Qt::CaseSensitive);
        for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
            if (!it->accessToken.isEmpty() || !it->refreshToken.isEmpty())
                services.append(it.key());
        }
        if (services.isEmpty())
            return context.fail(tr("%1 holds no tokens to test; connect an account first").arg(client));
    }

    skills::TokenRefresher refresher(&context.store());
    refresher.setXeroTokenUrl(context.endpoints().xeroToken);
    skills::ConnectionCheck check(&context.store(), &refresher);
    check.setBrokerUrl(context.endpoints().broker);
    int worst = 0;
    for (const QString &service : std::as_const(services)) {
        QEventLoop loop;
        std::optional<skills::ConnectionCheck::Result> result;
        QObject::connect(&check, &skills::ConnectionCheck::finished, &loop,
                         [&](const QString &, const QString &, const skills::ConnectionCheck::Result &outcome) {
                             result = outcome;
                             loop.quit();
                         });
        check.start(client, service);
        if (!result)
            loop.exec();
        using Outcome = skills::ConnectionCheck::Outcome;
        context.out() << plain(client) << '\t' << service << '\t'
                      << skills::ConnectionCheck::outcomeName(result->outcome) << '\t' << plain(result->message)
                      << '\n';
        const int code = result->outcome == Outcome::Ok ? 0 : result->outcome == Outcome::NeedsReconnect ? 1 : 2;
        worst = std::max(worst, code);
    }
    return worst;
}

} // namespace tallyforge
