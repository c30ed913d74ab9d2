#include "tallyforge/statuscommand.h"

#include "skills/xeroappcredentials.h"
#include "tallyforge/duration.h"
#include "tallyforge/jsonstreamwriter.h"
#include "tallyforge/texttable.h"

#include <QCommandLineParser>
#include <QHash>
#include <QPair>

using skills::CredentialStore;

namespace tallyforge {

namespace {

QString lastRenewalText(const SetStatus &status)
{
    if (!status.lastRenewal)
        return QStringLiteral("-");
    const QString when = status.lastRenewal->renewedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return status.lastRenewal->ok ? StatusCommand::tr("ok %1").arg(when) : StatusCommand::tr("failed %1").arg(when);
}

} // namespace

StatusCommand::StatusCommand()
    : StoreCommand(
          QStringLiteral("status"), tr("token health of every set (exit 1 when a person is needed)"),
          tr("[--json] [--within DURATION]"),
          tr("Shows every set's token health. Exit status 0 when all is healthy, 1 when a connected set needs a "
             "person (its access token is expired, or expires within DURATION, and it cannot be renewed; or its "
             "last renewal failed), 2 on error. Sets without tokens are listed as not connected and do not count."),
          // Only what the report shows is read: no token or secret enters memory.
          {false, CommandContext::StoreContents::Summaries, ClientArguments::None})
    , m_json(QStringLiteral("json"), tr("Print the stable JSON document instead of a table."))
    , m_within(QStringLiteral("within"),
               tr("Count tokens expiring within DURATION (90s, 30m, 2h, 1d) as expired; default 0."),
               QStringLiteral("DURATION"), QStringLiteral("0s"))
{
    addOption(m_json);
    addOption(m_within);
}

std::optional<int> StatusCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const std::optional<qint64> margin = parseDuration(parser.value(m_within));
    if (!margin)
        return usageError(context, tr("Not a duration: %1").arg(plain(parser.value(m_within))));
    if (!parser.positionalArguments().isEmpty())
        return usageError(context, tr("status takes no arguments"));
    m_margin = *margin;
    return std::nullopt;
}

int StatusCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &)
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    QList<SetStatus> sets;
    if (!readSets(context, now, &sets))
        return 2;
    bool healthy = true;
    for (const SetStatus &set : std::as_const(sets))
        healthy = healthy && !set.needsPerson();

    if (parser.isSet(m_json))
        writeJson(context, now, sets, healthy);
    else
        writeTable(context, sets);
    return healthy ? 0 : 1;
}

bool StatusCommand::readSets(CommandContext &context, const QDateTime &now, QList<SetStatus> *sets) const
{
    CredentialStore &store = context.store();
    QString error;
    const bool hasApiKey = !store.getAPIKey(&error).isEmpty();
    QHash<QPair<QString, QString>, CredentialStore::RenewalRecord> records;
    for (const CredentialStore::RenewalRecord &record : store.lastRenewals(&error))
        records.insert({record.client, record.service}, record);
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }

    const QList<CredentialStore::SetSummary> stored = store.setSummaries(&error);
    if (!error.isEmpty()) {
        context.fail(error);
        return false;
    }

    const QString xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    sets->reserve(stored.size());
    for (const CredentialStore::SetSummary &set : stored) {
        const auto record = records.constFind({set.client, set.service});
        sets->append(SetStatus::of(set, now, m_margin, hasApiKey, xeroClientId,
                                   record == records.cend()
                                       ? std::nullopt
                                       : std::optional<CredentialStore::RenewalRecord>(record.value())));
    }
    return true;
}

void StatusCommand::writeJson(CommandContext &context, const QDateTime &now, const QList<SetStatus> &sets,
                              bool healthy) const
{
    JsonStreamWriter document(context.out());
    document.beginObject();
    document.key(u"format");
    document.value(QStringLiteral("tallyforge-status"));
    document.key(u"generated_at");
    document.value(now.toString(Qt::ISODate));
    document.key(u"healthy");
    document.value(healthy);
    document.key(u"sets");
    document.beginArray();
    for (const SetStatus &set : sets)
        set.writeJson(document);
    document.endArray();
    document.key(u"version");
    document.value(qint64(JsonVersion));
    document.key(u"within_seconds");
    document.value(m_margin);
    document.endObject();
    document.finish();
}

void StatusCommand::writeTable(CommandContext &context, const QList<SetStatus> &sets) const
{
    TextTable table;
    table.addRow({tr("CLIENT"), tr("SERVICE"), tr("ACCESS TOKEN"), tr("REFRESH"), tr("RENEWS"), tr("LAST RENEWAL"),
                  tr("STATE")});
    QStringList problems;
    for (const SetStatus &set : sets) {
        QString state = tr("ok");
        if (!set.connected())
            state = tr("not connected");
        else if (set.needsPerson())
            state = tr("NEEDS ATTENTION");
        table.addRow({plain(set.client), plain(set.service), set.accessText(),
                      set.hasRefreshToken ? tr("yes") : tr("no"), set.connected() ? set.routeText() : tr("-"),
                      lastRenewalText(set), state});
        if (set.needsPerson())
            problems << tr("%1 %2: %3").arg(plain(set.client), plain(set.service), plain(set.problem()));
    }
    table.write(context.out());
    if (!problems.isEmpty())
        context.out() << '\n' << problems.join(QLatin1Char('\n')) << '\n';
}

} // namespace tallyforge
