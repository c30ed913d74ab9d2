/*
 * Implements the status command. It reads a health judgement for every stored set, plus the
 * renewal leases currently held, and orders the sets by collated client name. It then narrows them
 * to the named clients, and optionally to the troubled ones, and prints them as a table with notes
 * or as a JSON document. checkArguments must run first: the margin and grace it parses feed the
 * judgement in readSets, which also fills m_leases for leaseText and writeSet. The exit code is 0
 * when no kept set needs a person, 1 when one does, and 2 when the store cannot be read or a
 * client name does not resolve.
 */
#include "tallyforge/statuscommand.h"

#include "skills/services/emptystoreadvice.h"
#include "skills/common/duration.h"
#include "skills/common/namecollation.h"
#include "skills/renewal/storedhealth.h"
#include "skills/services/xeroappcredentials.h"
#include "tallyforge/jsonstreamwriter.h"
#include "tallyforge/texttable.h"

#include <QCommandLineParser>
#include <QHash>
#include <QPair>
#include <QSet>

#include <algorithm>

using skills::CredentialStore;
using skills::SetHealth;

namespace tallyforge {

namespace {

// What toString(Qt::ISODate) writes for a UTC time ("2026-12-16T14:03:07Z"),
// without its general formatter: status writes two of these per set.
QString isoUtc(const QDateTime &when)
{
    // Only UTC times in years 1 to 9999 take the fast path; any other time spec or year goes to
    // the library formatter.
    const QDate date = when.date();
    const QTime time = when.time();
    if (when.timeSpec() != Qt::UTC || date.year() < 1 || date.year() > 9999)
        return when.toString(Qt::ISODate);
    char16_t text[20];
    // Fills a field right to left with zero padding: put(11, 5, 2) stores '0' then '5' for an hour
    // of five.
    const auto put = [&text](int at, int number, int digits) {
        for (int digit = digits - 1; digit >= 0; --digit, number /= 10)
            text[at + digit] = char16_t(u'0' + number % 10);
    };
    put(0, date.year(), 4);
    text[4] = u'-';
    put(5, date.month(), 2);
    text[7] = u'-';
    put(8, date.day(), 2);
    text[10] = u'T';
    put(11, time.hour(), 2);
    text[13] = u':';
    put(14, time.minute(), 2);
    text[16] = u':';
    put(17, time.second(), 2);
    text[19] = u'Z';
    return QString(reinterpret_cast<const QChar *>(text), 20);
}

// Builds the LAST RENEWAL cell: a dash when nothing is recorded, "ok" and the time after a
// success, and otherwise the failure's cause name and time, marked "(over)" when failureStands()
// is false.
QString lastRenewalText(const SetHealth &status)
{
    if (!status.lastRenewal)
        return QStringLiteral("-");
    const skills::CredentialStore::RenewalRecord &last = *status.lastRenewal;
    const QString when = SetHealth::timeText(last.renewedAt);
    if (last.ok)
        return StatusCommand::tr("ok %1").arg(when);
    const QString cause = skills::RenewalCauses::name(last.cause);
    return status.failureStands() ? StatusCommand::tr("%1 %2").arg(cause, when)
                                  : StatusCommand::tr("%1 %2 (over)").arg(cause, when);
}

// The state name is prefixed when the set needs a person, so the table row flags it without the
// notes below.
QString stateText(const SetHealth &set)
{
    const QString state = SetHealth::stateName(set.state);
    return set.needsPerson() ? StatusCommand::tr("NEEDS ATTENTION: %1").arg(state) : state;
}

// An invalid time becomes JSON null rather than the empty string toString would give.
void timeOrNull(JsonStreamWriter &json, const QDateTime &when)
{
    if (when.isValid())
        json.value(isoUtc(when));
    else
        json.nullValue();
}

} // namespace

// The store is opened for summaries only and with no client arguments, so typed names are resolved
// later, in keepAsked, against the clients of the sets actually read.
StatusCommand::StatusCommand()
    : StoreCommand(
        QStringLiteral("status"), tr("token health of every set (exit 1 when a person is needed)"),
        tr("[CLIENT...] [--problems] [--json] [--within DURATION]"),
        tr("Shows every set's token health. Exit status 0 when no set needs a person, 1 when one does, 2 on "
           "error. A person is needed when a set's renewal was refused (needs reconnect: sign in again), the "
           "service refused the app's client ID or secret or the broker its API key (app credentials refused), "
           "its renewals have failed temporarily for longer than the grace period counted from the later of "
           "the access token's expiry and the first failure, or its access token is expired (or expires within "
           "--within) and it cannot be renewed. A temporary failure alone is shown as retrying. Only new tokens "
           "end a refused renewal; a passing \"test\" ends a temporary one. Sets without tokens are listed as not "
           "connected and do not count. A Xero refresh token older than 50 days is noted without changing the "
           "exit status."),
        // Only what the report shows is read: no token or secret enters memory.
        {false, CommandContext::StoreContents::Summaries, ClientArguments::None})
    , m_json(QStringLiteral("json"), tr("Print the stable JSON document instead of a table."))
    , m_within(QStringLiteral("within"),
               tr("Count tokens expiring within DURATION (90s, 30m, 2h, 1d) as expired; default 0."),
               QStringLiteral("DURATION"), QStringLiteral("0s"))
    , m_grace(QStringLiteral("grace"),
              tr("How long renewals may fail temporarily after the token expired before a person is needed; "
                 "default 1h."),
              QStringLiteral("DURATION"), QStringLiteral("1h"))
    , m_problems(QStringLiteral("problems"),
                 tr("Only the sets that need a person, or whose renewals are retrying or in doubt."))
{
    addOption(m_json);
    addOption(m_within);
    addOption(m_grace);
    addOption(m_problems);
    // CLIENT is optional and repeatable; with none given, every client's sets are shown.
    addPositionalArgument(QStringLiteral("CLIENT"), tr("Only these clients' sets."), QStringLiteral("[CLIENT...]"));
}

std::optional<int> StatusCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    // Both durations are parsed before any store work. A bad value returns usageError's result,
    // and neither member changes unless both parse.
    const std::optional<qint64> margin = skills::parseDuration(parser.value(m_within));
    if (!margin)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_within))));
    const std::optional<qint64> grace = skills::parseDuration(parser.value(m_grace));
    if (!grace)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_grace))));
    m_margin = *margin;
    m_graceSeconds = *grace;
    return std::nullopt;
}

int StatusCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    // One clock reading serves the judgement and the document's generated_at, so expiries and the
    // stamp agree.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<SetHealth> sets;
    if (!readSets(context, now, &sets))
        return 2;
    // Emptiness is taken before filtering: an empty store gets the setup advice, while a filter
    // that leaves nothing prints the header alone, or the problems-only sentence under --problems.
    const bool storeIsEmpty = sets.isEmpty();
    if (!keepAsked(context, parser, &sets))
        return 2;
    // healthy covers only the kept sets, so naming clients limits which sets can turn the exit
    // code to 1.
    bool healthy = true;
    for (const SetHealth &set : std::as_const(sets))
        healthy = healthy && !set.needsPerson();

    // JSON is written even for an empty store, with an empty sets array.
    if (parser.isSet(m_json))
        writeJson(context, now, sets, healthy);
    else if (storeIsEmpty)
        context.out() << plain(skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::AnyClient,
                                                              context.databaseText(), QStringLiteral("tallyforge")))
                      << '\n';
    else if (sets.isEmpty() && parser.isSet(m_problems))
        context.out() << tr("No set needs a person, and no renewal is retrying or in doubt.") << '\n';
    else
        writeTable(context, sets);
    return healthy ? 0 : 1;
}

bool StatusCommand::readSets(CommandContext &context, const QDateTime &now, QList<SetHealth> *sets)
{
    CredentialStore &store = context.store();
    QString error;
    SetHealth::Judgement judgement;
    judgement.now = now;
    judgement.marginSeconds = m_margin;
    judgement.graceSeconds = m_graceSeconds;
    // getAPIKey and StoredHealth::read share one error string, which is checked once after both.
    judgement.hasApiKey = !store.getAPIKey(&error).isEmpty();
    judgement.xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    *sets = skills::StoredHealth::read(store, judgement, &error);
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }
    // Leases are keyed by client and service, so each set finds its lease in one lookup; clearing
    // first keeps a repeated call from carrying entries over.
    m_leases.clear();
    for (const CredentialStore::LeaseInfo &lease : store.heldLeases(&error))
        m_leases.insert({lease.client, lease.service}, lease);
    // An error while listing leases fails the command even though the sets were read.
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }

    // Clients in the order the windows show them; each client's sets keep
    // the store's order. Names are ranked once: collating every comparison
    // would be slow with thousands of sets.
    QStringList names;
    // Only adjacent repeats are dropped here; a remaining duplicate sorts next to its twin and
    // keeps a single rank in the hash, so the order is unaffected.
    for (const SetHealth &set : std::as_const(*sets)) {
        if (names.isEmpty() || names.constLast() != set.client)
            names << set.client;
    }
    skills::NameCollation::sort(names);
    // Ranking once turns each comparison into two hash lookups instead of a collation.
    QHash<QString, qsizetype> rank;
    rank.reserve(names.size());
    for (qsizetype i = 0; i < names.size(); ++i)
        rank.insert(names.at(i), i);

    // stable_sort keeps the store's order among one client's sets, which std::sort would not.
    std::stable_sort(sets->begin(), sets->end(), [&rank](const SetHealth &a, const SetHealth &b) {
        return rank.value(a.client) < rank.value(b.client);
    });
    return true;
}

bool StatusCommand::keepAsked(CommandContext &context, const QCommandLineParser &parser, QList<SetHealth> *sets) const
{
    // The store was opened without its clients: names are matched among the
    // clients the sets belong to.
    QSet<QString> asked;
    // Names are resolved only when some were typed; otherwise asked stays empty, which the filter
    // below reads as every client.
    const QStringList typed = parser.positionalArguments();
    if (!typed.isEmpty()) {
        QStringList stored;
        for (const SetHealth &set : std::as_const(*sets)) {
            if (stored.isEmpty() || stored.constLast() != set.client)
                stored << set.client;
        }
        // removeDuplicates drops the repeats the adjacent check left, so resolveClient gets each
        // stored client once.
        stored.removeDuplicates();
        for (const QString &name : typed) {
            const std::optional<QString> client = context.resolveClient(name, stored);
            // An unresolved name stops the command with exit 2 before anything is printed.
            if (!client)
                return false;
            asked.insert(*client);
        }
    }
    const bool problemsOnly = parser.isSet(m_problems);
    // Under --problems, a set is kept when it needs a person or is Retrying or InDoubt, the same
    // states that get a note in writeTable.
    sets->removeIf([&](const SetHealth &set) {
        if (!asked.isEmpty() && !asked.contains(set.client))
            return true;
        return problemsOnly && !set.needsPerson() && set.state != SetHealth::State::Retrying
            && set.state != SetHealth::State::InDoubt;
    });
    return true;
}

void StatusCommand::writeJson(CommandContext &context, const QDateTime &now, const QList<SetHealth> &sets,
                              bool healthy) const
{
    JsonStreamWriter document(context.out());
    document.beginObject();
    document.key(u"format");
    document.value(QStringLiteral("tallyforge-status"));
    document.key(u"generated_at");
    // generated_at uses the library formatter, unlike the per-set times; for a UTC time both give
    // the same form.
    document.value(now.toString(Qt::ISODate));
    document.key(u"grace_seconds");
    document.value(m_graceSeconds);
    document.key(u"healthy");
    document.value(healthy);
    document.key(u"sets");
    document.beginArray();
    for (const SetHealth &set : sets)
        writeSet(document, set);
    document.endArray();
    document.key(u"version");
    document.value(qint64(JsonVersion));
    document.key(u"within_seconds");
    document.value(m_margin);
    document.endObject();
    document.finish();
}

QString StatusCommand::leaseText(const SetHealth &set) const
{
    // With no lease held, the text is empty and writeTable adds no lease note.
    const auto lease = m_leases.constFind({set.client, set.service});
    if (lease == m_leases.cend())
        return QString();
    const QString until = SetHealth::timeText(lease->expiresAt);
    // A holder that left the program empty is reported without host or pid.
    if (lease->program.isEmpty())
        return tr("being renewed by a program that did not say which, until %1").arg(until);
    // The pid is a number, so it takes a separate arg(); the chained calls fill %3 and then %4.
    return tr("being renewed by %1 on %2 (pid %3) until %4")
        .arg(plain(lease->program), plain(lease->host))
        .arg(lease->pid)
        .arg(until);
}

void StatusCommand::writeSet(JsonStreamWriter &json, const SetHealth &set) const
{
    // Keys in sorted order, as the document has always listed them.
    json.beginObject();
    json.key(u"access_token");
    json.value(SetHealth::accessKey(set.access));
    json.key(u"client");
    json.value(set.client);
    json.key(u"connected");
    json.value(set.connected());
    json.key(u"expires_at");
    timeOrNull(json, set.expiresAt);
    json.key(u"expires_in_seconds");
    // expires_in_seconds needs both a parsed expiry and a connection, so a not-connected set gets
    // null.
    if (set.expiresAt.isValid() && set.connected())
        json.value(set.secondsLeft);
    else
        json.nullValue();
    json.key(u"last_renewal");
    if (set.lastRenewal) {
        const CredentialStore::RenewalRecord &last = *set.lastRenewal;
        json.beginObject();
        json.key(u"at");
        json.value(isoUtc(last.renewedAt));
        json.key(u"cause");
        json.value(skills::RenewalCauses::key(last.cause));
        json.key(u"failing_since");
        // failing_since is null once failureStands() is false, even though the record still holds
        // the time.
        timeOrNull(json, set.failureStands() ? last.failingSince : QDateTime());
        json.key(u"message");
        json.value(last.message);
        json.key(u"outcome");
        json.value(last.ok ? QStringView(u"ok") : QStringView(u"failed"));
        json.key(u"retry_window_ends_at");
        // The window's end comes from the judgement, not from the record, and is null when
        // invalid.
        timeOrNull(json, set.retryWindowEndsAt);
        json.endObject();
    } else {
        json.nullValue();
    }
    json.key(u"lease");
    const auto lease = m_leases.constFind({set.client, set.service});
    if (lease != m_leases.cend()) {
        json.beginObject();
        json.key(u"expires_at");
        json.value(isoUtc(lease->expiresAt));
        json.key(u"host");
        json.value(lease->host);
        json.key(u"pid");
        json.value(lease->pid);
        json.key(u"program");
        json.value(lease->program);
        json.endObject();
    } else {
        json.nullValue();
    }
    json.key(u"needs_attention");
    json.value(set.needsPerson());
    json.key(u"problem");
    // problem is written only when needsPerson() holds, so a non-null problem always comes with
    // needs_attention true.
    if (set.needsPerson())
        json.value(set.problem());
    else
        json.nullValue();
    json.key(u"refresh_token");
    json.value(set.hasRefreshToken);
    json.key(u"refresh_token_received_at");
    timeOrNull(json, set.refreshTokenAt);
    json.key(u"renewable");
    json.value(set.renewable());
    json.key(u"renews");
    json.value(SetHealth::routeKey(set.route));
    json.key(u"service");
    json.value(set.service);
    json.key(u"state");
    json.value(SetHealth::stateKey(set.state));
    json.key(u"warnings");
    json.beginArray();
    // warnings is always an array, empty when there are none.
    for (const QString &warning : set.warnings)
        json.value(warning);
    json.endArray();
    json.endObject();
}

void StatusCommand::writeTable(CommandContext &context, const QList<SetHealth> &sets) const
{
    TextTable table;
    // The header is the table's first row, so it goes through the same width handling as the data
    // rows.
    table.addRow({tr("CLIENT"), tr("SERVICE"), tr("ACCESS TOKEN"), tr("REFRESH"), tr("RENEWS"), tr("LAST RENEWAL"),
                  tr("STATE")});
    QStringList problems;
    for (const SetHealth &set : sets) {
        // Client, service and store messages go through plain() before printing; a set that is not
        // connected shows a dash for its route.
        table.addRow({plain(set.client), plain(set.service), set.accessText(),
                      set.hasRefreshToken ? tr("yes") : tr("no"), set.connected() ? set.routeText() : tr("-"),
                      lastRenewalText(set), stateText(set)});
        // Each set adds at most one of the needs-person and retrying notes, but the window,
        // warning and lease notes are added independently, so one set can yield several lines.
        if (set.needsPerson())
            problems << tr("%1 %2: %3").arg(plain(set.client), plain(set.service), plain(set.problem()));
        else if (set.state == SetHealth::State::Retrying || set.state == SetHealth::State::InDoubt)
            problems << tr("%1 %2: %3 since %4: %5")
                            .arg(plain(set.client), plain(set.service), SetHealth::stateName(set.state),
                                 SetHealth::timeText(set.lastRenewal->failingSince), plain(set.lastRenewal->message));
        // The window note is added whenever the judgement gave a valid end, whatever the state.
        if (set.retryWindowEndsAt.isValid())
            problems << tr("%1 %2: Xero takes the old refresh token until %3")
                            .arg(plain(set.client), plain(set.service), SetHealth::timeText(set.retryWindowEndsAt));
        for (const QString &warning : set.warnings)
            problems << tr("%1 %2: note: %3").arg(plain(set.client), plain(set.service), warning);
        const QString lease = leaseText(set);
        if (!lease.isEmpty())
            problems << tr("%1 %2: %3").arg(plain(set.client), plain(set.service), lease);
    }
    // On a terminal no line is wider than it: cells give way, the client
    // and the service last; the notes below wrap.
    const int width = context.outColumns();
    // Columns 0 and 1 are the client and service, which give way last when the width runs short.
    table.setKeptColumns({0, 1});
    table.write(context.out(), width);
    // The notes follow one blank line, each wrapped on its own to the same width as the table.
    if (!problems.isEmpty()) {
        context.out() << '\n';
        for (const QString &problem : std::as_const(problems)) {
            for (const QString &line : TextTable::wrapped(problem, width))
                context.out() << line << '\n';
        }
    }
}

} // namespace tallyforge
