/*
 * Implements the "api" command. It checks the arguments and reads an optional JSON body, then
 * sends one request through ApiRequest. A local event loop runs until the request emits finished,
 * and the answer is then printed. checkArguments must run first: it fills m_body and m_verb, which
 * executeWithStore sends. printAnswer turns the HTTP status into the exit status: 0 for 2xx, 1 for
 * any other answer and, through context.fail, the failure status when no answer came.
 */
#include "tallyforge/apicommand.h"

#include "skills/renewal/tokenrefresher.h"
#include "tallyforge/apirequest.h"
#include "tallyforge/terminaltext.h"

#include <QCommandLineParser>
#include <QEventLoop>
#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>

namespace tallyforge {

ApiCommand::ApiCommand()
    : StoreCommand(
        QStringLiteral("api"), tr("an authorised request to a service's API"),
        tr("CLIENT SERVICE [-X METHOD] PATH [--data JSON|@FILE]"),
        tr("Sends an authorised request to a service's API with the stored access token and prints the answer's "
           "body. QuickBooks paths are relative to the company API and may hold {realmId}; Xero requests carry "
           "the stored tenant; Deputy requests go to the stored https endpoint under deputy.com. A refused token "
           "is renewed once and the request retried. Exit status 0 for a 2xx answer, 1 for any other answer, 2 "
           "when no answer came."),
        {true, CommandContext::StoreContents::Clients, ClientArguments::First})
    , m_method({QStringLiteral("X"), QStringLiteral("method")}, tr("HTTP method (default GET, or POST with --data)."),
               QStringLiteral("METHOD"))
    , m_data(QStringLiteral("data"), tr("JSON body, or @FILE to read it from FILE (@- for standard input)."),
             QStringLiteral("JSON|@FILE"))
{
    addOption(m_method);
    addOption(m_data);
    addPositionalArgument(QStringLiteral("CLIENT"), tr("The client, as listed."));
    addPositionalArgument(QStringLiteral("SERVICE"), tr("qbo, xero or deputy."));
    addPositionalArgument(QStringLiteral("PATH"), tr("Path on the service's API, starting with /."));
}

std::optional<int> ApiCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    // CLIENT, SERVICE and PATH are all required; PATH sits at index 2.
    if (parser.positionalArguments().size() != 3)
        return usageError(context, tr("api takes CLIENT, SERVICE and PATH"));
    if (parser.isSet(m_data)) {
        // The body is read before the verb, so an unreadable or non-JSON body ends the command
        // whatever -X says.
        if (const std::optional<int> done = readBody(context, parser.value(m_data)))
            return done;
    }
    // Upper-cased, so "-X patch" is accepted as PATCH.
    m_verb = parser.value(m_method).toUpper();
    if (m_verb.isEmpty())
        m_verb = parser.isSet(m_data) ? QStringLiteral("POST") : QStringLiteral("GET");
    static const QStringList verbs{QStringLiteral("GET"), QStringLiteral("POST"), QStringLiteral("PUT"),
                                   QStringLiteral("PATCH"), QStringLiteral("DELETE")};
    if (!verbs.contains(m_verb))
        return usageError(context, tr("Unsupported method: %1").arg(plain(m_verb)));
    return std::nullopt;
}

std::optional<int> ApiCommand::readBody(CommandContext &context, const QString &value)
{
    if (value.startsWith(QLatin1Char('@'))) {
        // "@-" reads all of standard input through the context, while any other "@name" names a
        // file, e.g. "@body.json".
        if (value == QLatin1String("@-")) {
            QString error;
            if (!context.readRaw(&m_body, &error))
                return context.fail(tr("Cannot read %1: %2").arg(value.mid(1), error));
        } else {
            QFile file(value.mid(1));
            if (!file.open(QIODevice::ReadOnly))
                return context.fail(tr("Cannot read %1: %2").arg(value.mid(1), file.errorString()));
            m_body = file.readAll();
        }
    } else {
        // Text without "@" is the body itself, sent as UTF-8.
        m_body = value.toUtf8();
    }
    QJsonParseError parseError;
    // The parse only checks validity: the bytes sent are the ones read, with their spacing
    // unchanged.
    QJsonDocument::fromJson(m_body, &parseError);
    if (parseError.error != QJsonParseError::NoError)
        return context.fail(tr("--data is not JSON: %1").arg(parseError.errorString()));
    return std::nullopt;
}

int ApiCommand::executeWithStore(CommandContext &context, const QCommandLineParser &parser, const QStringList &clients)
{
    const QStringList positional = parser.positionalArguments();
    const QString client = clients.first();
    // SERVICE is resolved against the stored client; with no match, the command ends with status
    // 2.
    const std::optional<QString> resolved = context.resolveSet(client, positional.at(1));
    if (!resolved)
        return 2;
    const QString service = *resolved;

    // The refresher and the request share the store, so a token renewed after a 401 is the one
    // read for the resend.
    skills::TokenRefresher refresher(&context.store());
    refresher.setXeroTokenUrl(context.endpoints().xeroToken);
    ApiRequest request(&context.store(), &refresher, context.endpoints());
    QEventLoop loop;
    // start() can emit finished before returning, for instance when no token is stored; without
    // this flag, exec() would then wait forever.
    bool finished = false;
    QObject::connect(&request, &ApiRequest::finished, &loop, [&] {
        finished = true;
        loop.quit();
    });
    request.start(client, service, m_verb, positional.at(2), m_body);
    if (!finished)
        loop.exec();
    return printAnswer(context, request.status(), request.body(), request.error());
}

int ApiCommand::printAnswer(CommandContext &context, int status, QByteArray answer, const QString &error) const
{
    // Status 0 means no answer arrived; the error says why, and nothing is printed to standard
    // output.
    if (status == 0)
        return context.fail(error);
    // Only terminal output is reshaped: valid JSON is indented first, while piped output keeps the
    // service's exact bytes.
    if (context.outIsTerminal()) {
        const QJsonDocument json = QJsonDocument::fromJson(answer);
        if (!json.isNull())
            answer = json.toJson(QJsonDocument::Indented);
        answer = TerminalText::shown(answer);
    }
    context.writeRaw(answer);
    // A message can come with an answer: a 401 whose renewal failed prints the refused body, then
    // the renewal error, then "HTTP 401", and exits with 1.
    if (!error.isEmpty())
        context.err() << "tallyforge: " << plain(error) << '\n';
    // For example, 204 gives exit status 0, and 404 gives 1 after the status line on standard
    // error.
    if (status >= 200 && status < 300)
        return 0;
    context.err() << "tallyforge: " << tr("HTTP %1").arg(status) << '\n';
    return 1;
}

} // namespace tallyforge
