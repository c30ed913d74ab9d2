/*
 * Prints every stored client with the keys of the sets it holds, either as one text line per
 * client or as a versioned JSON document. checkArguments() refuses any positional argument before
 * anything is printed, and executeWithStore() picks the form from --json. Both forms order clients
 * through sortedClients(). The text form passes each name through plain(). The JSON form adds each
 * set's catalog display name and a connected flag, and every set is judged against one shared
 * instant.
 */
#include "tallyforge/clientscommand.h"

#include "skills/services/emptystoreadvice.h"
#include "skills/common/namecollation.h"
#include "skills/services/servicecatalog.h"
#include "skills/renewal/sethealth.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>

using skills::ClientProfile;
using skills::ServiceCatalog;

namespace tallyforge {

namespace {

// The store keeps its own order; people read the list as the windows show it.
QList<ClientProfile> sortedClients(CommandContext &context)
{
    // The copy is sorted, so the store's own list keeps its order.
    QList<ClientProfile> clients = context.store().clients();
    const QCollator order = skills::NameCollation::collator();
    // stable_sort keeps the store's order among names the collator ranks equal.
    std::stable_sort(clients.begin(), clients.end(), [&order](const ClientProfile &a, const ClientProfile &b) {
        return order.compare(a.name, b.name) < 0;
    });
    return clients;
}

} // namespace

ClientsCommand::ClientsCommand()
    : StoreCommand(QStringLiteral("clients"), tr("list the clients and their services"), tr("[--json]"),
                   tr("Lists the clients and the services they hold sets for. Never shows a secret."), {})
    , m_json(QStringLiteral("json"), tr("Print the stable JSON document instead of a list."))
{
    // Registered with the base so Command::run() adds it to the parser; without it --json would be
    // an unknown option.
    addOption(m_json);
}

std::optional<int> ClientsCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    // Any positional argument is a usage error, exit status 2.
    if (!parser.positionalArguments().isEmpty())
        return usageError(context, tr("clients takes no arguments"));
    return std::nullopt;
}

int ClientsCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    // The JSON form returns here; writeJson() sorts the clients itself.
    if (parser.isSet(m_json)) {
        writeJson(context);
        return 0;
    }
    const QList<ClientProfile> clients = sortedClients(context);
    // An empty store prints the advice text, still exits 0, and the loop below prints nothing.
    if (clients.isEmpty())
        context.out() << plain(skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::AnyClient,
                                                              context.databaseText(), QStringLiteral("tallyforge")))
                      << '\n';
    for (const ClientProfile &client : clients) {
        QStringList services;
        // Set keys follow the container's own iteration order. A client with no sets prints as
        // "Name: " with nothing after the colon.
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it)
            services << plain(it.key());
        context.out() << plain(client.name) << ": " << services.join(QStringLiteral(", ")) << '\n';
    }
    return 0;
}

void ClientsCommand::writeJson(CommandContext &context) const
{
    QJsonArray list;
    skills::SetHealth::Judgement judgement;
    // One instant for every set, so a long list is not judged against a clock that moves while it
    // is built.
    judgement.now = QDateTime::currentDateTimeUtc();
    for (const ClientProfile &client : sortedClients(context)) {
        QJsonArray services;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            const ServiceCatalog::Service known = ServiceCatalog::find(it.key());
            services.append(QJsonObject{
                {QStringLiteral("service"), it.key()},
                {QStringLiteral("name"), known.key.isEmpty() ? it.key() : known.displayName},
                {QStringLiteral("connected"),
                 skills::SetHealth::of(client.name, it.key(), it.value(), std::nullopt, QDateTime(), judgement)
                     .connected()}});
        }
        list.append(QJsonObject{{QStringLiteral("name"), client.name}, {QStringLiteral("services"), services}});
    }
    // The "format" and "version" fields let a script check which document it reads before using
    // "clients".
    context.out() << QJsonDocument(QJsonObject{{QStringLiteral("format"), QStringLiteral("tallyforge-clients")},
                                               {QStringLiteral("version"), JsonVersion},
                                               {QStringLiteral("clients"), list}})
                         .toJson(QJsonDocument::Indented);
}

} // namespace tallyforge
