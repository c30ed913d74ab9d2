#include "tallyforge/renewcommand.h"

#include "skills/duration.h"
#include "skills/servicecatalog.h"
#include "skills/sethealth.h"
#include "skills/tokenrefresher.h"
#include "skills/xeroappcredentials.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QHash>
#include <QPair>

using skills::ClientProfile;
using skills::SetHealth;

namespace tallyforge {

RenewCommand::RenewCommand()
    : StoreCommand(QStringLiteral("renew"), tr("renew access tokens that are due"),
                   tr("[CLIENT...] [--service S] [--due DURATION] [--all] [--jobs N]"),
                   tr("Renews the access tokens of the sets that expire within DURATION (default 10m), or of every "
                      "renewable set with --all, through the same lease-guarded renewal the windows use. A set whose "
                      "tokens changed after this run chose it is skipped as renewed elsewhere. One line per renewed, "
                      "failed or skipped set, then \"renewed N, failed M (K need a person), skipped S\"; sets "
                      "without a refresh token are counted as skipped and listed only with --verbose. Exit status 0 "
                      "when every set renewed, was skipped or failed only temporarily, 1 when any needs a person "
                      "(needs reconnect, app credentials refused), 2 on error."),
                   {true, CommandContext::StoreContents::Clients, ClientArguments::All})
    , m_service(QStringLiteral("service"), tr("Only sets of service S (qbo, xero, deputy)."), QStringLiteral("S"))
    , m_due(QStringLiteral("due"), tr("Renew tokens expiring within DURATION (default 10m)."),
            QStringLiteral("DURATION"), QStringLiteral("10m"))
    , m_all(QStringLiteral("all"), tr("Renew every renewable set, due or not."))
    , m_jobs(QStringLiteral("jobs"), tr("Renewals in flight at once (default 4)."), QStringLiteral("N"),
             QStringLiteral("4"))
    , m_verbose(QStringLiteral("verbose"), tr("Also list the sets skipped for having no refresh token."))
{
    addOption(m_service);
    addOption(m_due);
    addOption(m_all);
    addOption(m_jobs);
    addOption(m_verbose);
    addPositionalArgument(QStringLiteral("CLIENT"), tr("Only these clients (default: all)."),
                          QStringLiteral("[CLIENT...]"));
}

std::optional<int> RenewCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    // Taken before the store is read: new tokens stored after this moment
    // came from another renewer, whatever this run's copy of the set says.
    m_startedAt = QDateTime::currentDateTimeUtc();
    const std::optional<qint64> margin = skills::parseDuration(parser.value(m_due));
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
    RenewalTally tally;
    const QList<RenewalRun::Set> selected =
        selectSets(context, clients, parser.isSet(m_all), parser.isSet(m_verbose), tally);
    if (!selected.isEmpty())
        renewSets(context, selected, tally);
    context.out() << tally.summary() << '\n';
    context.out().flush();
    return tally.exitCode();
}

QList<RenewalRun::Set> RenewCommand::selectSets(CommandContext &context, const QStringList &clients, bool all,
                                                bool verbose, RenewalTally &tally) const
{
    QString error;
    SetHealth::Judgement judgement;
    judgement.now = QDateTime::currentDateTimeUtc();
    judgement.marginSeconds = m_margin;
    judgement.hasApiKey = !context.store().getAPIKey(&error).isEmpty();
    judgement.xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    const QHash<QPair<QString, QString>, QDateTime> receipts = context.store().refreshTokenTimes(nullptr);
    const auto line = [&context](const QString &text) { context.out() << text << '\n'; };

    QList<RenewalRun::Set> selected;
    for (const ClientProfile &client : context.store().clients()) {
        if (!clients.isEmpty() && !clients.contains(client.name))
            continue;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            if (!m_onlyService.isEmpty() && it.key() != m_onlyService)
                continue;
            const SetHealth set = SetHealth::of(client.name, it.key(), it.value(), std::nullopt, QDateTime(), judgement);
            if (!set.connected() || (!all && !set.due()))
                continue;
            const QDateTime received = receipts.value({client.name, it.key()});
            if (received.isValid() && received >= m_startedAt) {
                line(tally.renewedElsewhere(client.name, it.key()));
                continue;
            }
            if (!set.hasRefreshToken) {
                const QString text = tally.skipped(client.name, it.key(), set.cannotRenew);
                if (verbose)
                    line(text);
                continue;
            }
            if (!set.renewable()) {
                // Without the app's client ID no renewal can be asked for.
                if (set.route == SetHealth::Route::Direct)
                    line(tally.failed(client.name, it.key(), skills::RenewalCause::AppCredentialsRefused,
                                      set.cannotRenew));
                else
                    line(tally.skipped(client.name, it.key(), set.cannotRenew));
                continue;
            }
            selected.append({client.name, it.key(), it.value().accessToken, it.value().refreshToken});
        }
    }
    return selected;
}

void RenewCommand::renewSets(CommandContext &context, const QList<RenewalRun::Set> &sets, RenewalTally &tally) const
{
    const EndpointOverrides &endpoints = context.endpoints();
    RenewalRun run(
        &context.store(),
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
                     [&](const QString &client, const QString &set, RenewalRun::Result result,
                         skills::RenewalCause cause, const QString &message) {
                         clearProgress();
                         switch (result) {
                         case RenewalRun::Result::Renewed:
                             context.out() << tally.renewed(client, set) << '\n';
                             break;
                         case RenewalRun::Result::RenewedElsewhere:
                             context.out() << tally.renewedElsewhere(client, set) << '\n';
                             break;
                         case RenewalRun::Result::Failed:
                             context.out() << tally.failed(client, set, cause, message) << '\n';
                             break;
                         }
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
}

} // namespace tallyforge
