#include "tallyforge/commands.h"

#include "skills/connectioncheck.h"

#include "skills/credentiallocation.h"
#include "skills/servicecatalog.h"
#include "skills/storeaddress.h"
#include "skills/tokenrefresher.h"
#include "skills/xeroappcredentials.h"
#include "tallyforge/apirequest.h"
#include "tallyforge/duration.h"
#include "tallyforge/renewalrun.h"
#include "tallyforge/jsonstreamwriter.h"
#include "tallyforge/setstatus.h"
#include "tallyforge/transferdocument.h"

#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryFile>

#include <cstdio>
#include <termios.h>
#include <unistd.h>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCatalog;
using skills::ServiceCredential;

namespace tallyforge {

namespace {

const QString kStatusFormat = QStringLiteral("tallyforge-status");
const QString kClientsFormat = QStringLiteral("tallyforge-clients");
constexpr int kJsonVersion = 1;

// Names and messages come from the shared database and from outside services:
// on a terminal a control character in them could move the cursor or retitle
// the window, so each is shown as a visible stand-in.
QString plain(const QString &text)
{
    QString shown = text;
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QChar(0xfffd);
    }
    return shown;
}

QString lastRenewalText(const SetStatus &status)
{
    if (!status.lastRenewal)
        return QStringLiteral("-");
    const QString when = status.lastRenewal->renewedAt.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm"));
    return status.lastRenewal->ok ? Commands::tr("ok %1").arg(when) : Commands::tr("failed %1").arg(when);
}

// Columns padded to their widest cell; the last column is left unpadded.
void printTable(QTextStream &out, const QList<QStringList> &rows)
{
    QList<int> widths;
    for (const QStringList &row : rows) {
        for (int column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = qMax(widths[column], int(row.at(column).size()));
        }
    }
    for (const QStringList &row : rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column)
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths[column] + 2) : row.at(column);
        out << line.trimmed() << '\n';
    }
}

// A secret line's terminal echo, off for the guard's lifetime.
class EchoOff
{
public:
    explicit EchoOff(int fd)
        : m_fd(fd)
    {
        if (m_fd < 0 || tcgetattr(m_fd, &m_saved) != 0) {
            m_fd = -1;
            return;
        }
        struct termios silent = m_saved;
        silent.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(m_fd, TCSANOW, &silent);
    }
    ~EchoOff()
    {
        if (m_fd >= 0)
            tcsetattr(m_fd, TCSANOW, &m_saved);
    }
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int m_fd;
    struct termios m_saved;
};

// QCommandLineParser prints a description as it is; help lines stay readable
// in an 80-column terminal and in the manual page made from them.
QString wrapped(const QString &text)
{
    QStringList lines;
    for (const QString &paragraph : text.split(QLatin1Char('\n'))) {
        QString line;
        for (const QString &word : paragraph.split(QLatin1Char(' '))) {
            if (!line.isEmpty() && line.size() + 1 + word.size() > 79) {
                lines << line;
                line.clear();
            }
            line += (line.isEmpty() ? QString() : QStringLiteral(" ")) + word;
        }
        lines << line;
    }
    return lines.join(QLatin1Char('\n'));
}

// The parser's own usage line names the program by its path and puts the
// options first; \a usage is what the line should say instead.
QString helpWithUsage(const QCommandLineParser &parser, const QString &usage)
{
    QString text = parser.helpText();
    text.replace(0, text.indexOf(QLatin1Char('\n')), usage);
    return text;
}

bool writeRaw(const QByteArray &bytes)
{
    std::fflush(stdout);
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size())
        && std::fflush(stdout) == 0;
}

} // namespace

Commands::Commands(const Console &console, const QString &defaultDatabase)
    : m_console(console)
    , m_defaultDatabase(defaultDatabase)
{
}

int Commands::run(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Keeps the suite's OAuth credentials healthy without a window.\n\n"
           "Subcommands:\n"
           "  clients      list the clients and their services\n"
           "  status       token health of every set (exit 1 when a person is needed)\n"
           "  renew        renew access tokens that are due\n"
           "  test         ask a service whether a client's stored set works\n"
           "  api          an authorised request to a service's API\n"
           "  export       write the clients as a JSON document\n"
           "  import       merge a JSON document into the store\n"
           "  api-key      set, clear or show the broker API key\n"
           "  remove       remove a client or one of its sets\n\n"
           "Run \"tallyforge SUBCOMMAND --help\" for a subcommand's options."));
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, tr("Displays help."));
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")},
                                     tr("Displays version information."));
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOptions({help, version, credentials});
    parser.addPositionalArgument(QStringLiteral("subcommand"), tr("What to do (see above)."),
                                 QStringLiteral("SUBCOMMAND [ARGS]"));
    parser.setOptionsAfterPositionalArgumentsMode(QCommandLineParser::ParseAsPositionalArguments);
    if (!parser.parse(arguments))
        return usageError(QString(), parser.errorText());
    if (parser.isSet(help)) {
        m_console.out << helpWithUsage(parser, tr("Usage: tallyforge [-c STORE] SUBCOMMAND [ARGS]"));
        return 0;
    }
    if (parser.isSet(version)) {
        m_console.out << QCoreApplication::applicationName() << ' ' << QCoreApplication::applicationVersion()
                      << '\n';
        return 0;
    }
    m_databasePath = skills::credentialPathFrom(parser, credentials, m_defaultDatabase);

    QStringList rest = parser.positionalArguments();
    if (rest.isEmpty()) {
        m_console.err << helpWithUsage(parser, tr("Usage: tallyforge [-c STORE] SUBCOMMAND [ARGS]"));
        return 2;
    }
    const QString subcommand = rest.takeFirst();
    if (subcommand == QLatin1String("clients"))
        return clients(rest);
    if (subcommand == QLatin1String("status"))
        return status(rest);
    if (subcommand == QLatin1String("renew"))
        return renew(rest);
    if (subcommand == QLatin1String("test"))
        return test(rest);
    if (subcommand == QLatin1String("api"))
        return api(rest);
    if (subcommand == QLatin1String("export"))
        return exportStore(rest);
    if (subcommand == QLatin1String("import"))
        return importStore(rest);
    if (subcommand == QLatin1String("api-key"))
        return apiKey(rest);
    if (subcommand == QLatin1String("remove"))
        return remove(rest);
    return usageError(QString(), tr("Unknown subcommand: %1").arg(plain(subcommand)));
}

std::optional<int> Commands::parse(QCommandLineParser &parser, const QString &subcommand, const QString &usage,
                                   const QStringList &arguments)
{
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, tr("Displays this help."));
    parser.addOption(help);
    if (!parser.parse(QStringList{QStringLiteral("tallyforge")} + arguments))
        return usageError(subcommand, parser.errorText());
    if (parser.isSet(help)) {
        parser.setApplicationDescription(wrapped(parser.applicationDescription()));
        m_console.out << helpWithUsage(parser, tr("Usage: tallyforge [-c STORE] %1 %2").arg(subcommand, usage));
        return 0;
    }
    return std::nullopt;
}

int Commands::usageError(const QString &subcommand, const QString &message)
{
    m_console.err << "tallyforge: " << message << '\n';
    m_console.err << tr("Try \"tallyforge %1--help\".").arg(subcommand.isEmpty() ? QString() : subcommand + QLatin1Char(' '))
                  << '\n';
    return 2;
}

int Commands::fail(const QString &message)
{
    m_console.err << "tallyforge: " << plain(message) << '\n';
    return 2;
}

bool Commands::openStore(bool mustExist, StoreContents contents)
{
    // A file that is not there would be created empty by opening it; a
    // server's database exists or the connection says so.
    skills::StoreAddress address;
    QString addressError;
    if (!skills::StoreAddress::parse(m_databasePath, &address, &addressError)) {
        fail(addressError);
        return false;
    }
    if (mustExist && address.kind == skills::StoreAddress::Kind::File && !QFileInfo::exists(m_databasePath)) {
        fail(tr("No credential database at %1").arg(m_databasePath));
        return false;
    }
    QString error;
    const bool opened = contents == StoreContents::Clients ? m_store.loadFromFile(m_databasePath, &error)
                                                           : m_store.openWithoutClients(m_databasePath, &error);
    if (!opened) {
        fail(error);
        return false;
    }
    return true;
}

bool Commands::openEndpoints(EndpointOverrides *endpoints)
{
    QString error;
    if (!EndpointOverrides::fromEnvironment(endpoints, &error)) {
        fail(error);
        return false;
    }
    return true;
}

std::optional<QString> Commands::resolveClient(const QString &name)
{
    if (const ClientProfile *exact = m_store.findClient(name, Qt::CaseSensitive))
        return exact->name;
    QStringList matches;
    for (const ClientProfile &client : m_store.clients()) {
        if (client.name.compare(name, Qt::CaseInsensitive) == 0)
            matches << client.name;
    }
    if (matches.size() == 1)
        return matches.first();
    if (matches.isEmpty())
        fail(tr("No client named %1").arg(name));
    else
        fail(tr("%1 names several clients (%2); give the name exactly as stored")
                 .arg(name, matches.join(QStringLiteral(", "))));
    return std::nullopt;
}

QString Commands::readSecretLine(const QString &prompt)
{
    if (m_console.inFd >= 0) {
        m_console.err << prompt;
        m_console.err.flush();
    }
    QString line;
    {
        EchoOff silent(m_console.inFd);
        line = m_console.in.readLine();
    }
    if (m_console.inFd >= 0)
        m_console.err << '\n'; // the Enter was not echoed either
    return line.trimmed();
}

// ---------------------------------------------------------------------------

int Commands::clients(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(tr("Lists the clients and the services they hold sets for. Never shows a secret."));
    const QCommandLineOption json(QStringLiteral("json"), tr("Print the stable JSON document instead of a list."));
    parser.addOption(json);
    if (const auto done = parse(parser, QStringLiteral("clients"), tr("[--json]"), arguments))
        return *done;
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("clients"), tr("clients takes no arguments"));
    if (!openStore(true))
        return 2;

    if (parser.isSet(json)) {
        QJsonArray list;
        for (const ClientProfile &client : m_store.clients()) {
            QJsonArray services;
            for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
                const ServiceCatalog::Service known = ServiceCatalog::find(it.key());
                services.append(QJsonObject{
                    {QStringLiteral("service"), it.key()},
                    {QStringLiteral("name"), known.key.isEmpty() ? it.key() : known.displayName},
                    {QStringLiteral("connected"), SetStatus::of(client.name, it.key(), it.value(),
                                                                QDateTime::currentDateTimeUtc(), 0, false,
                                                                QString(), std::nullopt)
                                                      .connected()}});
            }
            list.append(QJsonObject{{QStringLiteral("name"), client.name}, {QStringLiteral("services"), services}});
        }
        m_console.out << QJsonDocument(QJsonObject{{QStringLiteral("format"), kClientsFormat},
                                                   {QStringLiteral("version"), kJsonVersion},
                                                   {QStringLiteral("clients"), list}})
                             .toJson(QJsonDocument::Indented);
        return 0;
    }
    for (const ClientProfile &client : m_store.clients()) {
        QStringList services;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it)
            services << plain(it.key());
        m_console.out << plain(client.name) << ": " << services.join(QStringLiteral(", ")) << '\n';
    }
    return 0;
}

int Commands::status(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Shows every set's token health. Exit status 0 when all is healthy, 1 when a connected set needs a "
           "person (its access token is expired, or expires within DURATION, and it cannot be renewed; or its "
           "last renewal failed), 2 on error. Sets without tokens are listed as not connected and do not count."));
    const QCommandLineOption json(QStringLiteral("json"), tr("Print the stable JSON document instead of a table."));
    const QCommandLineOption within(QStringLiteral("within"),
                                    tr("Count tokens expiring within DURATION (90s, 30m, 2h, 1d) as expired; "
                                       "default 0."),
                                    QStringLiteral("DURATION"), QStringLiteral("0s"));
    parser.addOptions({json, within});
    if (const auto done = parse(parser, QStringLiteral("status"), tr("[--json] [--within DURATION]"), arguments))
        return *done;
    const std::optional<qint64> margin = parseDuration(parser.value(within));
    if (!margin)
        return usageError(QStringLiteral("status"), tr("Not a duration: %1").arg(plain(parser.value(within))));
    if (!parser.positionalArguments().isEmpty())
        return usageError(QStringLiteral("status"), tr("status takes no arguments"));
    // Only what the report shows is read: no token or secret enters memory.
    if (!openStore(true, StoreContents::Summaries))
        return 2;

    QString error;
    const bool hasApiKey = !m_store.getAPIKey(&error).isEmpty();
    QHash<QPair<QString, QString>, CredentialStore::RenewalRecord> records;
    for (const CredentialStore::RenewalRecord &record : m_store.lastRenewals(&error))
        records.insert({record.client, record.service}, record);
    if (!error.isEmpty())
        return fail(error);

    const QList<CredentialStore::SetSummary> stored = m_store.setSummaries(&error);
    if (!error.isEmpty())
        return fail(error);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    QList<SetStatus> sets;
    sets.reserve(stored.size());
    bool healthy = true;
    for (const CredentialStore::SetSummary &set : stored) {
        const auto record = records.constFind({set.client, set.service});
        sets.append(SetStatus::of(set, now, *margin, hasApiKey, xeroClientId,
                                  record == records.cend()
                                      ? std::nullopt
                                      : std::optional<CredentialStore::RenewalRecord>(record.value())));
        healthy = healthy && !sets.last().needsPerson();
    }

    if (parser.isSet(json)) {
        JsonStreamWriter document(m_console.out);
        document.beginObject();
        document.key(u"format");
        document.value(kStatusFormat);
        document.key(u"generated_at");
        document.value(now.toString(Qt::ISODate));
        document.key(u"healthy");
        document.value(healthy);
        document.key(u"sets");
        document.beginArray();
        for (const SetStatus &set : std::as_const(sets))
            set.writeJson(document);
        document.endArray();
        document.key(u"version");
        document.value(qint64(kJsonVersion));
        document.key(u"within_seconds");
        document.value(*margin);
        document.endObject();
        document.finish();
    } else {
        QList<QStringList> rows{{tr("CLIENT"), tr("SERVICE"), tr("ACCESS TOKEN"), tr("REFRESH"), tr("RENEWS"),
                                 tr("LAST RENEWAL"), tr("STATE")}};
        QStringList problems;
        for (const SetStatus &set : std::as_const(sets)) {
            QString state = tr("ok");
            if (!set.connected())
                state = tr("not connected");
            else if (set.needsPerson())
                state = tr("NEEDS ATTENTION");
            rows.append({plain(set.client), plain(set.service), set.accessText(),
                         set.hasRefreshToken ? tr("yes") : tr("no"), set.connected() ? set.routeText() : tr("-"),
                         lastRenewalText(set), state});
            if (set.needsPerson())
                problems << tr("%1 %2: %3").arg(plain(set.client), plain(set.service), plain(set.problem()));
        }
        printTable(m_console.out, rows);
        if (!problems.isEmpty())
            m_console.out << '\n' << problems.join(QLatin1Char('\n')) << '\n';
    }
    return healthy ? 0 : 1;
}

int Commands::renew(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Renews the access tokens of the sets that expire within DURATION (default 10m), or of every renewable "
           "set with --all, through the same lease-guarded renewal the windows use. One result line per set; "
           "exit status 0 when all renewed, 1 when any failed, 2 on error."));
    const QCommandLineOption service(QStringLiteral("service"), tr("Only sets of service S (qbo, xero, deputy)."),
                                     QStringLiteral("S"));
    const QCommandLineOption due(QStringLiteral("due"), tr("Renew tokens expiring within DURATION (default 10m)."),
                                 QStringLiteral("DURATION"), QStringLiteral("10m"));
    const QCommandLineOption all(QStringLiteral("all"), tr("Renew every renewable set, due or not."));
    const QCommandLineOption jobs(QStringLiteral("jobs"), tr("Renewals in flight at once (default 4)."),
                                  QStringLiteral("N"), QStringLiteral("4"));
    parser.addOptions({service, due, all, jobs});
    parser.addPositionalArgument(QStringLiteral("CLIENT"), tr("Only these clients (default: all)."),
                                 QStringLiteral("[CLIENT...]"));
    if (const auto done = parse(parser, QStringLiteral("renew"),
                                tr("[CLIENT...] [--service S] [--due DURATION] [--all] [--jobs N]"), arguments))
        return *done;
    const std::optional<qint64> margin = parseDuration(parser.value(due));
    if (!margin)
        return usageError(QStringLiteral("renew"), tr("Not a duration: %1").arg(plain(parser.value(due))));
    bool jobsOk = false;
    const int jobCount = parser.value(jobs).toInt(&jobsOk);
    if (!jobsOk || jobCount < 1 || jobCount > 64)
        return usageError(QStringLiteral("renew"), tr("--jobs takes a number from 1 to 64"));
    const QString onlyService = parser.value(service);
    if (parser.isSet(service) && ServiceCatalog::find(onlyService).key.isEmpty())
        return usageError(QStringLiteral("renew"), tr("Unknown service: %1").arg(plain(onlyService)));

    EndpointOverrides endpoints;
    if (!openEndpoints(&endpoints) || !openStore(true))
        return 2;

    QStringList clients;
    for (const QString &name : parser.positionalArguments()) {
        const std::optional<QString> stored = resolveClient(name);
        if (!stored)
            return 2;
        if (!clients.contains(*stored))
            clients << *stored;
    }

    QString error;
    const bool hasApiKey = !m_store.getAPIKey(&error).isEmpty();
    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString xeroClientId = skills::XeroAppCredentials::fromEnvironment().clientId;
    QList<RenewalRun::Set> selected;
    for (const ClientProfile &client : m_store.clients()) {
        if (!clients.isEmpty() && !clients.contains(client.name))
            continue;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            if (!onlyService.isEmpty() && it.key() != onlyService)
                continue;
            const SetStatus set = SetStatus::of(client.name, it.key(), it.value(), now, *margin, hasApiKey,
                                                xeroClientId, std::nullopt);
            if (!set.connected() || (!parser.isSet(all) && !set.due()))
                continue;
            if (!set.renewable()) {
                m_console.err << tr("%1 %2: skipped, %3").arg(plain(client.name), plain(it.key()), set.cannotRenew)
                              << '\n';
                continue;
            }
            selected.append({client.name, it.key()});
        }
    }
    if (selected.isEmpty()) {
        m_console.err << tr("Nothing to renew.") << '\n';
        return 0;
    }

    RenewalRun run(
        [&](QObject *parent) {
            auto *refresher = new skills::TokenRefresher(&m_store, parent);
            refresher->setXeroTokenUrl(endpoints.xeroToken);
            return refresher;
        },
        endpoints.broker);
    const auto progress = [&] {
        if (m_console.errIsTerminal) {
            m_console.err << '\r' << tr("Renewing: %1 of %2 done").arg(run.done()).arg(run.total()) << "\x1b[K";
            m_console.err.flush();
        }
    };
    QObject::connect(&run, &RenewalRun::setFinished, &run,
                     [&](const QString &client, const QString &set, bool ok, const QString &message) {
                         if (m_console.errIsTerminal) {
                             m_console.err << "\r\x1b[K";
                             m_console.err.flush();
                         }
                         if (ok)
                             m_console.out << tr("%1 %2: renewed").arg(plain(client), plain(set)) << '\n';
                         else
                             m_console.out << tr("%1 %2: failed: %3").arg(plain(client), plain(set), plain(message))
                                           << '\n';
                         m_console.out.flush();
                         progress();
                     });
    QEventLoop loop;
    QObject::connect(&run, &RenewalRun::finished, &loop, &QEventLoop::quit);
    progress();
    run.start(selected, jobCount);
    if (!run.isFinished())
        loop.exec();
    if (m_console.errIsTerminal) {
        m_console.err << "\r\x1b[K";
        m_console.err.flush();
    }
    return run.failures() == 0 ? 0 : 1;
}

int Commands::test(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Asks each service with one read-only request whether the client's stored set works: QuickBooks Online "
           "for the company, Xero for the organisations, Deputy for the user. A refused token is renewed once and "
           "the request sent again. Prints one line per set. Exit status 0 when every set checked is ok, 1 when one "
           "needs a new sign-in, 2 when one failed or could not be checked."));
    parser.addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    parser.addPositionalArgument(QStringLiteral("SERVICE"), tr("qbo, xero or deputy (default: every set that "
                                                               "holds tokens)."),
                                 QStringLiteral("[SERVICE]"));
    if (const auto done = parse(parser, QStringLiteral("test"), tr("CLIENT [SERVICE]"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError(QStringLiteral("test"), tr("test takes CLIENT and an optional SERVICE"));

    EndpointOverrides endpoints;
    if (!openEndpoints(&endpoints) || !openStore(true))
        return 2;
    const std::optional<QString> client = resolveClient(positional.at(0));
    if (!client)
        return 2;
    const skills::ClientProfile profile = *m_store.findClient(*client, Qt::CaseSensitive);
    QStringList services;
    if (positional.size() == 2) {
        if (!profile.services.contains(positional.at(1)))
            return fail(tr("%1 has no %2 set").arg(*client, plain(positional.at(1))));
        services.append(positional.at(1));
    } else {
        for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
            if (!it->accessToken.isEmpty() || !it->refreshToken.isEmpty())
                services.append(it.key());
        }
        if (services.isEmpty())
            return fail(tr("%1 holds no tokens to test; connect an account first").arg(*client));
    }

    skills::TokenRefresher refresher(&m_store);
    refresher.setXeroTokenUrl(endpoints.xeroToken);
    skills::ConnectionCheck check(&m_store, &refresher);
    check.setBrokerUrl(endpoints.broker);
    int worst = 0;
    for (const QString &service : std::as_const(services)) {
        QEventLoop loop;
        std::optional<skills::ConnectionCheck::Result> result;
        QObject::connect(&check, &skills::ConnectionCheck::finished, &loop,
                         [&](const QString &, const QString &, const skills::ConnectionCheck::Result &outcome) {
                             result = outcome;
                             loop.quit();
                         });
        check.start(*client, service);
        if (!result)
            loop.exec();
        using Outcome = skills::ConnectionCheck::Outcome;
        m_console.out << plain(*client) << '\t' << service << '\t'
                      << skills::ConnectionCheck::outcomeName(result->outcome) << '\t' << plain(result->message)
                      << '\n';
        const int code = result->outcome == Outcome::Ok ? 0 : result->outcome == Outcome::NeedsReconnect ? 1 : 2;
        worst = std::max(worst, code);
    }
    return worst;
}

int Commands::api(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Sends an authorised request to a service's API with the stored access token and prints the answer's "
           "body. QuickBooks paths are relative to the company API and may hold {realmId}; Xero requests carry the "
           "stored tenant; Deputy requests go to the stored https endpoint under deputy.com. A refused token is "
           "renewed once and the request retried. Exit status 0 for a 2xx answer, 1 for any other answer, 2 when "
           "no answer came."));
    const QCommandLineOption method({QStringLiteral("X"), QStringLiteral("method")},
                                    tr("HTTP method (default GET, or POST with --data)."), QStringLiteral("METHOD"));
    const QCommandLineOption data(QStringLiteral("data"), tr("JSON body, or @FILE to read it from FILE (@- for "
                                                             "standard input)."),
                                  QStringLiteral("JSON|@FILE"));
    parser.addOptions({method, data});
    parser.addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    parser.addPositionalArgument(QStringLiteral("SERVICE"), tr("qbo, xero or deputy."));
    parser.addPositionalArgument(QStringLiteral("PATH"), tr("Path on the service's API, starting with /."));
    if (const auto done = parse(parser, QStringLiteral("api"),
                                tr("CLIENT SERVICE [-X METHOD] PATH [--data JSON|@FILE]"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 3)
        return usageError(QStringLiteral("api"), tr("api takes CLIENT, SERVICE and PATH"));

    QByteArray body;
    if (parser.isSet(data)) {
        const QString value = parser.value(data);
        if (value.startsWith(QLatin1Char('@'))) {
            QFile file;
            const bool opened = value == QLatin1String("@-") ? file.open(stdin, QIODevice::ReadOnly)
                                                             : (file.setFileName(value.mid(1)),
                                                                file.open(QIODevice::ReadOnly));
            if (!opened)
                return fail(tr("Cannot read %1: %2").arg(value.mid(1), file.errorString()));
            body = file.readAll();
        } else {
            body = value.toUtf8();
        }
        QJsonParseError parseError;
        QJsonDocument::fromJson(body, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            return fail(tr("--data is not JSON: %1").arg(parseError.errorString()));
    }
    QString verb = parser.value(method).toUpper();
    if (verb.isEmpty())
        verb = parser.isSet(data) ? QStringLiteral("POST") : QStringLiteral("GET");
    static const QStringList verbs{QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("PUT"),
                                   QStringLiteral("PATCH"), QStringLiteral("DELETE")};
    if (!verbs.contains(verb))
        return usageError(QStringLiteral("api"), tr("Unsupported method: %1").arg(plain(verb)));

    EndpointOverrides endpoints;
    if (!openEndpoints(&endpoints) || !openStore(true))
        return 2;
    const std::optional<QString> client = resolveClient(positional.at(0));
    if (!client)
        return 2;
    const QString service = positional.at(1);
    if (!m_store.findClient(*client, Qt::CaseSensitive)->services.contains(service))
        return fail(tr("%1 has no %2 set").arg(*client, service));

    skills::TokenRefresher refresher(&m_store);
    refresher.setXeroTokenUrl(endpoints.xeroToken);
    ApiRequest request(&m_store, &refresher, endpoints);
    QEventLoop loop;
    bool finished = false;
    QObject::connect(&request, &ApiRequest::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    request.start(*client, service, verb, positional.at(2), body);
    if (!finished)
        loop.exec();

    if (request.status() == 0)
        return fail(request.error());
    QByteArray answer = request.body();
    if (m_console.outIsTerminal) {
        const QJsonDocument json = QJsonDocument::fromJson(answer);
        if (!json.isNull())
            answer = json.toJson(QJsonDocument::Indented);
    }
    m_console.out.flush();
    writeRaw(answer);
    if (!request.error().isEmpty())
        m_console.err << "tallyforge: " << plain(request.error()) << '\n';
    if (request.status() >= 200 && request.status() < 300)
        return 0;
    m_console.err << "tallyforge: " << tr("HTTP %1").arg(request.status()) << '\n';
    return 1;
}

int Commands::exportStore(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Writes every client and its sets as a versioned JSON document, to FILE or standard output. Secrets and "
           "tokens are left out unless --include-secrets is given; then FILE is required and is created readable "
           "by its owner only."));
    const QCommandLineOption secrets(QStringLiteral("include-secrets"),
                                     tr("Include client secrets, tokens and the broker API key."));
    parser.addOption(secrets);
    parser.addPositionalArgument(QStringLiteral("FILE"), tr("Where to write (default: standard output)."),
                                 QStringLiteral("[FILE]"));
    if (const auto done = parse(parser, QStringLiteral("export"), tr("[--include-secrets] [FILE]"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() > 1)
        return usageError(QStringLiteral("export"), tr("export takes at most one FILE"));
    const QString path = positional.value(0);
    const bool withSecrets = parser.isSet(secrets);
    if (withSecrets && (path.isEmpty() || path == QLatin1String("-")))
        return usageError(QStringLiteral("export"), tr("--include-secrets needs a FILE: secrets never go to "
                                                       "standard output"));
    if (!openStore(true))
        return 2;

    QString error;
    const QString apiKey = withSecrets ? m_store.getAPIKey(&error) : QString();
    if (!error.isEmpty())
        return fail(error);
    const QByteArray document =
        TransferDocument::write(m_store.clients(), withSecrets, apiKey, QDateTime::currentDateTimeUtc());
    if (path.isEmpty() || path == QLatin1String("-")) {
        m_console.out.flush();
        return writeRaw(document) ? 0 : fail(tr("Cannot write to standard output"));
    }

    // Written beside FILE (created owner-only) and renamed over it, so no
    // moment exists in which the secrets sit in a file others may read,
    // whatever mode an earlier FILE had.
    const QFileInfo target(path);
    QTemporaryFile file(QDir(target.absolutePath()).filePath(QStringLiteral(".tallyforge-export-XXXXXX")));
    if (!file.open())
        return fail(tr("Cannot write %1: %2").arg(path, file.errorString()));
    if (file.write(document) != document.size() || !file.flush())
        return fail(tr("Cannot write %1: %2").arg(path, file.errorString()));
    file.setAutoRemove(false);
    if (::rename(QFile::encodeName(file.fileName()).constData(), QFile::encodeName(target.absoluteFilePath()).constData())
        != 0) {
        QFile::remove(file.fileName());
        return fail(tr("Cannot write %1").arg(path));
    }
    m_console.err << tr("Exported %n client(s) to %1", nullptr, int(m_store.clients().size())).arg(path) << '\n';
    return 0;
}

int Commands::importStore(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Merges a document written by export into the store, all clients in one transaction: each set in the "
           "document is put into its client, other sets stay. Fields the document leaves out (the secrets of an "
           "export without them) keep their stored values. A malformed or newer document writes nothing."));
    parser.addPositionalArgument(QStringLiteral("FILE"), tr("The document (- for standard input)."));
    if (const auto done = parse(parser, QStringLiteral("import"), tr("FILE"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(QStringLiteral("import"), tr("import takes one FILE"));

    QFile file;
    const bool opened = positional.first() == QLatin1String("-")
        ? file.open(stdin, QIODevice::ReadOnly)
        : (file.setFileName(positional.first()), file.open(QIODevice::ReadOnly));
    if (!opened)
        return fail(tr("Cannot read %1: %2").arg(positional.first(), file.errorString()));
    TransferDocument document;
    QString error;
    if (!TransferDocument::read(file.readAll(), &document, &error))
        return fail(tr("%1: %2").arg(positional.first(), error));
    if (!document.apiKey.isEmpty() && !document.apiKey.startsWith(CredentialStore::apiKeyPrefix()))
        return fail(tr("%1: the API key does not start with \"%2\"")
                        .arg(positional.first(), CredentialStore::apiKeyPrefix()));
    if (!openStore(false))
        return 2;

    QStringList names;
    int sets = 0;
    for (const ClientProfile &client : std::as_const(document.clients)) {
        names << client.name;
        sets += int(client.services.size());
    }
    int next = 0;
    const bool merged = m_store.updateClients(
        names,
        [&](ClientProfile &stored, bool, QString *) {
            const int index = next++;
            for (const QString &service : document.clients.at(index).services.keys())
                stored.services.insert(service,
                                       document.mergedInto(index, service, stored.services.value(service)));
            return true;
        },
        &error);
    if (!merged)
        return fail(error);
    if (!document.apiKey.isEmpty() && !m_store.setAPIKey(document.apiKey, &error))
        return fail(error);
    m_console.err << tr("Imported %n client(s)", nullptr, int(names.size())) << ' '
                  << tr("with %n set(s)", nullptr, sets) << '\n';
    return 0;
}

int Commands::apiKey(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Manages the broker API key. \"set\" reads the key from standard input (without echo on a terminal) and "
           "checks it starts with \"%1\"; \"clear\" removes it; \"show\" prints it masked (exit status 1 when none "
           "is stored).")
            .arg(CredentialStore::apiKeyPrefix()));
    parser.addPositionalArgument(QStringLiteral("ACTION"), tr("set, clear or show."), QStringLiteral("set|clear|show"));
    if (const auto done = parse(parser, QStringLiteral("api-key"), tr("set|clear|show"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    const QString action = positional.value(0);
    if (positional.size() != 1
        || !QStringList({QStringLiteral("set"), QStringLiteral("clear"), QStringLiteral("show")}).contains(action))
        return usageError(QStringLiteral("api-key"), tr("api-key takes one of set, clear, show"));
    if (!openStore(action != QLatin1String("set")))
        return 2;

    QString error;
    if (action == QLatin1String("set")) {
        const QString key = readSecretLine(tr("Broker API key: "));
        if (key.isEmpty())
            return fail(tr("No API key on standard input"));
        if (!key.startsWith(CredentialStore::apiKeyPrefix()))
            return fail(tr("The API key must start with \"%1\"").arg(CredentialStore::apiKeyPrefix()));
        if (!m_store.setAPIKey(key, &error))
            return fail(error);
        m_console.err << tr("API key stored.") << '\n';
        return 0;
    }
    if (action == QLatin1String("clear")) {
        if (!m_store.clearAPIKey(&error))
            return fail(error);
        m_console.err << tr("API key cleared.") << '\n';
        return 0;
    }
    const QString key = m_store.getAPIKey(&error);
    if (!error.isEmpty())
        return fail(error);
    if (key.isEmpty()) {
        m_console.err << tr("No API key stored.") << '\n';
        return 1;
    }
    m_console.out << CredentialStore::apiKeyPrefix() << QStringLiteral("*").repeated(8) << '\n';
    return 0;
}

int Commands::remove(const QStringList &arguments)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        tr("Removes a client with all its sets, or only its SERVICE set. Asks first on a terminal; elsewhere "
           "--yes is required."));
    const QCommandLineOption yes({QStringLiteral("y"), QStringLiteral("yes")}, tr("Remove without asking."));
    parser.addOption(yes);
    parser.addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    parser.addPositionalArgument(QStringLiteral("SERVICE"), tr("Only this set."), QStringLiteral("[SERVICE]"));
    if (const auto done = parse(parser, QStringLiteral("remove"), tr("CLIENT [SERVICE] [--yes]"), arguments))
        return *done;
    const QStringList positional = parser.positionalArguments();
    if (positional.isEmpty() || positional.size() > 2)
        return usageError(QStringLiteral("remove"), tr("remove takes CLIENT and an optional SERVICE"));
    if (!openStore(true))
        return 2;
    const std::optional<QString> client = resolveClient(positional.first());
    if (!client)
        return 2;
    const QString service = positional.value(1);
    if (!service.isEmpty() && !m_store.findClient(*client, Qt::CaseSensitive)->services.contains(service))
        return fail(tr("%1 has no %2 set").arg(*client, service));

    const QString what = service.isEmpty() ? tr("client %1 and all its sets").arg(plain(*client))
                                           : tr("the %1 set of %2").arg(plain(service), plain(*client));
    if (!parser.isSet(yes)) {
        if (m_console.inFd < 0)
            return fail(tr("Not removing %1 without --yes: standard input is not a terminal").arg(what));
        m_console.err << tr("Remove %1? [y/N] ").arg(what);
        m_console.err.flush();
        const QString answer = m_console.in.readLine().trimmed().toLower();
        if (answer != QLatin1String("y") && answer != QLatin1String("yes")) {
            m_console.err << tr("Nothing removed.") << '\n';
            return 1;
        }
    }

    QString error;
    bool removed = false;
    if (service.isEmpty()) {
        removed = m_store.removeClient(*client, &error);
    } else {
        removed = m_store.updateClient(
            *client,
            [&](ClientProfile &stored, bool, QString *why) {
                if (stored.services.remove(service) == 0) {
                    *why = tr("%1 has no %2 set").arg(*client, service);
                    return false;
                }
                return true;
            },
            &error);
    }
    if (!removed)
        return fail(error.isEmpty() ? tr("%1 was removed meanwhile").arg(*client) : error);
    m_store.forgetRenewals(*client, service, nullptr);
    m_console.err << tr("Removed %1.").arg(what) << '\n';
    return 0;
}

} // namespace tallyforge
