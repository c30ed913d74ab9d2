/*
 * Implements renew. checkArguments() parses and keeps the options. executeWithStore() reads set
 * summaries, maps typed names onto clients, and has selectSets() choose the sets and read their
 * current tokens. renewSets() then drives a RenewalRun in a local event loop that prints one line
 * per set. When any set failed, judgeFailures() reads the store again to count the failures that
 * need a person. The summary and the tally's exit status end the run, and store errors give 2.
 */
#include "tallyforge/renewcommand.h"

#include "skills/common/duration.h"
#include "skills/services/servicecatalog.h"
#include "skills/renewal/sethealth.h"
#include "skills/renewal/storedhealth.h"
#include "skills/renewal/tokenrefresher.h"
#include "skills/services/xeroappcredentials.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QEventLoop>
#include <QHash>
#include <QSet>
#include <QPair>

using skills::ClientProfile;
using skills::SetHealth;

namespace tallyforge {

RenewCommand::RenewCommand()
    : StoreCommand(QStringLiteral("renew"), tr("renew access tokens that are due"),
                   tr("[CLIENT...] [--service S] [--due DURATION] [--all] [--jobs N] [--grace DURATION]"),
                   tr("Renews the access tokens of the sets that expire within DURATION (default 10m), or of every "
                      "renewable set with --all, through the same lease-guarded renewal the windows use. A set whose "
                      "tokens changed after this run chose it is skipped as renewed elsewhere. One line per renewed, "
                      "failed or skipped set, then \"renewed N, failed M (K need a person), skipped S\"; sets "
                      "without a refresh token are counted as skipped and listed only with --verbose. A failed set "
                      "needs a person exactly when \"status\" would say so right after the run, with the same "
                      "--grace: at once for needs reconnect and app credentials refused, for a temporary failure "
                      "once it has lasted longer than the grace period. Exit status 0 when no renewed, skipped or "
                      "failed set needs a person, 1 when one does, 2 on error."),
                   // Only what the choice needs is read: not every token of every
                   // client, which would cost a large store more than the renewals.
                   {true, CommandContext::StoreContents::Summaries, ClientArguments::None})
    , m_service(QStringLiteral("service"), tr("Only sets of service S (qbo, xero, deputy)."), QStringLiteral("S"))
    , m_due(QStringLiteral("due"), tr("Renew tokens expiring within DURATION (default 10m)."),
            QStringLiteral("DURATION"), QStringLiteral("10m"))
    , m_all(QStringLiteral("all"), tr("Renew every renewable set, due or not."))
    , m_jobs(QStringLiteral("jobs"), tr("Renewals in flight at once (default 4)."), QStringLiteral("N"),
             QStringLiteral("4"))
    , m_verbose(QStringLiteral("verbose"), tr("Also list the sets skipped for having no refresh token."))
    , m_grace(QStringLiteral("grace"),
              tr("How long renewals may fail temporarily after the token expired before a person is needed; "
                 "default 1h, as for status."),
              QStringLiteral("DURATION"), QStringLiteral("1h"))
{
    addOption(m_service);
    addOption(m_due);
    addOption(m_all);
    addOption(m_jobs);
    addOption(m_verbose);
    addOption(m_grace);
    addPositionalArgument(QStringLiteral("CLIENT"), tr("Only these clients (default: all)."),
                          QStringLiteral("[CLIENT...]"));
}

std::optional<int> RenewCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    // The parsed durations are kept as seconds: they become the margin and the grace of the
    // judgements below.
    const std::optional<qint64> margin = skills::parseDuration(parser.value(m_due));
    if (!margin)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_due))));
    const std::optional<qint64> grace = skills::parseDuration(parser.value(m_grace));
    if (!grace)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_grace))));
    m_graceSeconds = *grace;
    bool jobsOk = false;
    // --jobs must be a whole number from 1 to 64; the option supplies the default of 4.
    const int jobCount = parser.value(m_jobs).toInt(&jobsOk);
    if (!jobsOk || jobCount < 1 || jobCount > 64)
        return usageError(context, tr("--jobs takes a number from 1 to 64"));
    const QString onlyService = parser.value(m_service);
    // A service counts as known when the catalog finds it under a non-empty key.
    if (parser.isSet(m_service) && skills::ServiceCatalog::find(onlyService).key.isEmpty())
        return usageError(context, tr("Unknown service: %1").arg(plain(onlyService)));
    m_margin = *margin;
    m_jobCount = jobCount;
    m_onlyService = onlyService;
    return std::nullopt;
}

int RenewCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    QString error;
    // Failure is marked by error text, not by an empty list, because a store without sets returns
    // none.
    const QList<skills::CredentialStore::SetSummary> stored = context.store().setSummaries(&error);
    if (!error.isEmpty())
        return context.fail(error);
    // The store was opened without its clients: names are matched among the
    // clients the sets belong to.
    QSet<QString> named;
    const QStringList typed = parser.positionalArguments();
    // names collapses runs of one client, so each client appears once when its sets come together.
    // An exact name is taken as it is; any other name goes through resolveClient(), and an
    // unresolved one ends with status 2.
    if (!typed.isEmpty()) {
        QStringList names;
        QSet<QString> known;
        for (const skills::CredentialStore::SetSummary &set : stored) {
            if (names.isEmpty() || names.constLast() != set.client) {
                names << set.client;
                known.insert(set.client);
            }
        }
        for (const QString &name : typed) {
            const std::optional<QString> client = known.contains(name) ? name : context.resolveClient(name, names);
            if (!client)
                return 2;
            named.insert(*client);
        }
    }
    RenewalTally tally;
    const QList<skills::RenewalRun::Set> selected =
        selectSets(context, stored, named, parser.isSet(m_all), parser.isSet(m_verbose), tally);
    // A failure to read the tokens matters only when something was chosen for renewal; otherwise
    // the summary is still printed.
    if (!selected.isEmpty() && !m_tokenError.isEmpty())
        return context.fail(m_tokenError);
    if (!selected.isEmpty())
        renewSets(context, selected, tally);
    // Failures are judged only when some set failed. A store error at that point gives status 2
    // with no summary.
    if (!tally.failedSets().isEmpty() && !judgeFailures(context, tally))
        return 2;
    context.out() << tally.summary() << '\n';
    context.out().flush();
    return tally.exitCode();
}

QList<skills::RenewalRun::Set> RenewCommand::selectSets(CommandContext &context,
                                                        const QList<skills::CredentialStore::SetSummary> &stored,
                                                        const QSet<QString> &named, bool all, bool verbose,
                                                        RenewalTally &tally)
{
    QString error;
    SetHealth::Judgement judgement;
    judgement.now = QDateTime::currentDateTimeUtc();
    judgement.marginSeconds = m_margin;
    // These fields feed SetHealth::of() below. The error from reading the API key is not checked:
    // a key that cannot be read counts as none.
    judgement.hasApiKey = !context.store().getAPIKey(&error).isEmpty();
    judgement.xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    const auto line = [&context](const QString &text) { context.out() << text << '\n'; };

    // First the sets this run would renew, judged by their summaries...
    QList<SetHealth> candidates;
    for (const skills::CredentialStore::SetSummary &summary : stored) {
        // An empty named set means no CLIENT was typed, so every client passes.
        if (!named.isEmpty() && !named.contains(summary.client))
            continue;
        if (!m_onlyService.isEmpty() && summary.service != m_onlyService)
            continue;
        const SetHealth set = SetHealth::of(summary, std::nullopt, QDateTime(), judgement);
        // Only connected sets go on, and without --all they must also be due within the margin.
        if (!set.connected() || (!all && !set.due()))
            continue;
        candidates.append(set);
    }
    // ...then their tokens as stored now, which a renewal under the lease must
    // still find: a set another renewer renews after this read holds other
    // tokens by the time its lease is taken, and is left alone. The tokens
    // themselves decide, never a time: two machines' clocks may disagree.
    QList<QPair<QString, QString>> keys;
    // keys holds only sets with a refresh token that are renewable, in candidate order. The loop
    // below takes the tokens back by position, so both loops must keep the same test and the same
    // order.
    for (const SetHealth &set : std::as_const(candidates)) {
        if (set.hasRefreshToken && set.renewable())
            keys.append({set.client, set.service});
    }
    m_tokenError.clear();
    const QList<QPair<QString, QString>> tokens = context.store().storedTokens(keys, &m_tokenError);

    QList<skills::RenewalRun::Set> selected;
    qsizetype next = 0;
    for (const SetHealth &set : std::as_const(candidates)) {
        const bool withToken = set.hasRefreshToken && set.renewable();
        // next advances only for sets that were asked for. With three candidates where the second
        // has no refresh token, tokens[0] goes to the first and tokens[1] to the third. value()
        // gives an empty pair if fewer came back.
        const QPair<QString, QString> held = withToken ? tokens.value(next++) : QPair<QString, QString>();
        // A set without a refresh token is skipped with its reason, and its line is printed only
        // with --verbose.
        if (!set.hasRefreshToken) {
            const QString text = tally.skipped(set.client, set.service, set.cannotRenew);
            if (verbose)
                line(text);
            continue;
        }
        // A set that cannot be renewed on the Direct route counts as failed with
        // AppCredentialsRefused, which judgeFailures() may mark as needing a person. On any other
        // route it is only skipped.
        if (!set.renewable()) {
            // Without the app's client ID no renewal can be asked for.
            if (set.route == SetHealth::Route::Direct)
                line(tally.failed(set.client, set.service, skills::RenewalCause::AppCredentialsRefused,
                                  set.cannotRenew));
            else
                line(tally.skipped(set.client, set.service, set.cannotRenew));
            continue;
        }
        // The tokens held now travel with the set, so its renewal is left alone if they have
        // changed by the time its lease is taken.
        selected.append({set.client, set.service, held.first, held.second});
    }
    return selected;
}

// Reads every set's stored health after the run, with the --grace given, and hands the tally the
// pairs that need a person; the tally counts only those it saw fail. A read error fails the
// command, and the caller then returns 2.
bool RenewCommand::judgeFailures(CommandContext &context, RenewalTally &tally) const
{
    QString error;
    SetHealth::Judgement judgement;
    judgement.now = QDateTime::currentDateTimeUtc();
    judgement.graceSeconds = m_graceSeconds;
    judgement.hasApiKey = !context.store().getAPIKey(&error).isEmpty();
    judgement.xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    const QList<SetHealth> sets = skills::StoredHealth::read(context.store(), judgement, &error);
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }
    QSet<QPair<QString, QString>> needPerson;
    for (const SetHealth &set : sets) {
        if (set.needsPerson())
            needPerson.insert({set.client, set.service});
    }
    tally.judgeFailures(needPerson);
    return true;
}

void RenewCommand::renewSets(CommandContext &context, const QList<skills::RenewalRun::Set> &sets,
                             RenewalTally &tally) const
{
    const EndpointOverrides &endpoints = context.endpoints();
    skills::RenewalRun run(
        &context.store(),
        [&](QObject *parent) {
            // Each slot gets its own refresher on the same store, pointed at the Xero token
            // endpoint from the context.
            auto *refresher = new skills::TokenRefresher(&context.store(), parent);
            refresher->setXeroTokenUrl(endpoints.xeroToken);
            return refresher;
        },
        endpoints.broker);
    // The progress line is redrawn in place on a terminal and left out elsewhere.
    const auto clearProgress = [&] {
        if (context.errIsTerminal()) {
            // The carriage return goes back to the start of the line, and ESC [K erases to its
            // end, so no progress text is left on the line.
            context.err() << "\r\x1b[K";
            context.err().flush();
        }
    };
    const auto progress = [&] {
        if (context.errIsTerminal()) {
            // With 3 of 10 sets done this draws "Renewing: 3 of 10 done" over the previous text.
            context.err() << '\r' << tr("Renewing: %1 of %2 done").arg(run.done()).arg(run.total()) << "\x1b[K";
            context.err().flush();
        }
    };
    QObject::connect(&run, &skills::RenewalRun::setFinished, &run,
                     [&](const QString &client, const QString &set, skills::RenewalRun::Result result,
                         skills::RenewalCause cause, const QString &message) {
                         // Progress is cleared before each result line and redrawn after it, so
                         // result lines never land in the middle of the progress text on a shared
                         // terminal.
                         clearProgress();
                         switch (result) {
                             case skills::RenewalRun::Result::Renewed:
                                 context.out() << tally.renewed(client, set) << '\n';
                                 break;
                             case skills::RenewalRun::Result::RenewedElsewhere:
                                 context.out() << tally.renewedElsewhere(client, set) << '\n';
                                 break;
                             case skills::RenewalRun::Result::Failed:
                                 context.out() << tally.failed(client, set, cause, message) << '\n';
                                 break;
                         }
                         context.out().flush();
                         progress();
                     });
    QEventLoop loop;
    // This is connected before start(), because finished() may already be emitted inside start().
    QObject::connect(&run, &skills::RenewalRun::finished, &loop, &QEventLoop::quit);
    progress();
    run.start(sets, m_jobCount);
    // exec() runs only while work remains. A quit() sent during start() would come before the loop
    // runs, and exec() would then never return.
    if (!run.isFinished())
        loop.exec();
    // No progress text is left behind for the summary line.
    clearProgress();
}

} // namespace tallyforge
