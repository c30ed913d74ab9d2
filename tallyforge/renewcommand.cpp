#include "tallyforge/renewcommand.h"

#include "skills/servicecatalog.h"
#include "skills/tokenrefresher.h"
#include "skills/xeroappcredentials.h"
#include "tallyforge/duration.h"
#include "tallyforge/setstatus.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>

using skills::ClientProfile;

namespace tallyforge {

RenewCommand::RenewCommand()
    : StoreCommand(QStringLiteral("renew"), tr("renew access tokens that are due"),
                   tr("[CLIENT...] [--service S] [--due DURATION] [--all] [--jobs N]"),
                   tr("Renews the access tokens of the sets that expire within DURATION (default 10m), or of every "
                      "renewable set with --all, through the same lease-guarded renewal the windows use. One result "
                      "line per set; exit status 0 when all renewed, 1 when any failed, 2 on error."),
                   {true, CommandContext::StoreContents::Clients, ClientArguments::All})
    , m_service(QStringLiteral("service"), tr("Only sets of service S (qbo, xero, deputy)."), QStringLiteral("S"))
    , m_due(QStringLiteral("due"), tr("Renew tokens expiring within DURATION (default 10m)."),
            QStringLiteral("DURATION"), QStringLiteral("10m"))
    , m_all(QStringLiteral("all"), tr("Renew every renewable set, due or not."))
    , m_jobs(QStringLiteral("jobs"), tr("Renewals in flight at once (default 4)."), QStringLiteral("N"),
             QStringLiteral("4"))
{
    addOption(m_service);
    addOption(m_due);
    addOption(m_all);
    addOption(m_jobs);
    addPositionalArgument(QStringLiteral("CLIENT"), tr("Only these clients (default: all)."),
                          QStringLiteral("[CLIENT...]"));
}

std::optional<int> RenewCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const std::optional<qint64> margin = parseDuration(parser.value(m_due));
    if (!margin)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_due))));
    bool jobsOk = false;
    const int jobCount = parser.value(m_jobs).toInt(&jobsOk);
    if (!jobsOk || jobCount < 1 || jobCount > 64)
        return usageError(context, tr("--jobs takes a number from 1 to 64"));
    const QString onlyService = parser.value(m_service);
    if (parser.isSet(m_service) && skills::ServiceCatalog::find(onlyService).key.isEmpty())
        return usageError(context, tr("Unknown service: %1").arg(plain(onlyService)));
    m_margin = *margin;
    m_jobCount = jobCount;
    m_onlyService = onlyService;
    return std::nullopt;
}

int RenewCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                                   const QStringList &clients)
{
    const QList<RenewalRun::Set> selected = selectSets(context, clients, parser.isSet(m_all));
    if (selected.isEmpty()) {
        context.err() << tr("Nothing to renew.") << '\n';
        return 0;
    }
    return renewSets(context, selected) ? 0 : 1;
}

QList<RenewalRun::Set> RenewCommand::selectSets(CommandContext &context, const QStringList &clients,
                                                bool all) const
{
    QString error;
    const bool hasApiKey = !context.store().getAPIKey(&error).isEmpty();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    QList<RenewalRun::Set> selected;
    for (const ClientProfile &client : context.store().clients()) {
        if (!clients.isEmpty() && !clients.contains(client.name))
            continue;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            if (!m_onlyService.isEmpty() && it.key() != m_onlyService)
                continue;
            const SetStatus set = SetStatus::of(client.name, it.key(), it.value(), now, m_margin, hasApiKey,
                                                xeroClientId, std::nullopt);
            if (!set.connected() || (!all && !set.due()))
                continue;
            if (!set.renewable()) {
                context.err() << tr("%1 %2: skipped, %3")
                                     .arg(plain(client.name), plain(it.key()),
                                          set.cannotRenew)
                              << '\n';
                continue;
            }
            selected.append({client.name, it.key()});
        }
    }
    return selected;
}

bool RenewCommand::renewSets(CommandContext &context, const QList<RenewalRun::Set> &sets) const
{
    const EndpointOverrides &endpoints = context.endpoints();
    RenewalRun run(
        [&](QObject *parent) {
            auto *refresher = new skills::TokenRefresher(&context.store(), parent);
            refresher->setXeroTokenUrl(endpoints.xeroToken);
            return refresher;
        },
        endpoints.broker);
    // The progress line is redrawn in place on a terminal and left out elsewhere.
    const auto clearProgress = [&] {
        if (context.errIsTerminal()) {
            context.err() << "\r\x1b[K";
            context.err().flush();
        }
    };
    const auto progress = [&] {
        if (context.errIsTerminal()) {
            context.err() << '\r' << tr("Renewing: %1 of %2 done").arg(run.done()).arg(run.total()) << "\x1b[K";
            context.err().flush();
        }
    };
    QObject::connect(&run, &RenewalRun::setFinished, &run,
                     [&](const QString &client, const QString &set, bool ok, const QString &message) {
                         clearProgress();
                         if (ok)
                             context.out() << tr("%1 %2: renewed").arg(plain(client), plain(set)) << '\n';
                         else
                             context.out() << tr("%1 %2: failed: %3")
                                                  .arg(plain(client), plain(set), plain(message))
                                           << '\n';
                         context.out().flush();
                         progress();
                     });
    QEventLoop loop;
    QObject::connect(&run, &RenewalRun::finished, &loop, &QEventLoop::quit);
    progress();
    run.start(sets, m_jobCount);
    if (!run.isFinished())
        loop.exec();
    clearProgress();
    return run.failures() == 0;
}

} // namespace tallyforge
