// A stand-in OAuth broker on 127.0.0.1 for trying ledgerprobe's sign-in and
// token renewal without the real service. It hands out obviously fake tokens
// and never listens beyond the loopback interface.

#include "skills/common/version.h"
#include "tests/support/standinserver.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QJsonObject>
#include <QTextStream>
#include <QUuid>

namespace {

// The poll that brings the tokens; the first is answered 404, the ones between "pending".
constexpr int kTokenPoll = 3;

using Reply = StandInServer::Reply;

// Unknown paths, unknown poll ids and every first poll all get this same 404 body.
Reply notFound()
{
    return Reply::json(404, {{QStringLiteral("error"), QStringLiteral("not found")}});
}

// Answers sign-in and refresh requests from memory. Start registers a poll id, polls count up per
// id until tokens are handed out, refresh always succeeds, and the consent page only confirms.
class Broker
{
public:
    explicit Broker(const QString &base)
        : m_base(base)
    { }

    Reply answer(const StandInServer::Request &request)
    {
        // The same prefix builds poll_url and parses incoming polls, so the two always agree.
        const QByteArray pollPrefix = "/v1/broker/v1/auth/poll/";
        if (request.method == "POST" && request.path == "/v1/broker/v1/auth/start") {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_polls.insert(id, 0);
            return Reply::json(200,
                               {{QStringLiteral("auth_url"), m_base + QStringLiteral("/consent/") + id},
                                {QStringLiteral("poll_url"), m_base + QString::fromLatin1(pollPrefix) + id}});
        }
        if (request.method == "GET" && request.path.startsWith(pollPrefix)) {
            const QString id = QString::fromUtf8(request.path.mid(pollPrefix.size()));
            if (!m_polls.contains(id))
                return notFound();
            // With kTokenPoll at 3, poll 1 gets 404, poll 2 gets pending, and poll 3 gets the
            // tokens and removes the id, so a fourth poll is a 404 again.
            const int seen = ++m_polls[id];
            if (seen == 1)
                return notFound();
            if (seen < kTokenPoll)
                return Reply::json(200, {{QStringLiteral("status"), QStringLiteral("pending")}});
            m_polls.remove(id);
            return Reply::json(
                200,
                {{QStringLiteral("status"), QStringLiteral("complete")},
                 {QStringLiteral("access_token"), QStringLiteral("standin-fake-access-") + id.left(8)},
                 {QStringLiteral("refresh_token"), QStringLiteral("standin-fake-refresh-") + id.left(8)},
                 {QStringLiteral("expires_at"), QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate)},
                 {QStringLiteral("realmId"), QStringLiteral("9130000000000001")}});
        }
        // The request body is not read; every renewal returns the same token, with a relative
        // expires_in instead of the absolute expires_at that the start flow gives.
        if (request.method == "POST" && request.path == "/v1/broker/v1/token/refresh") {
            return Reply::json(200,
                               {{QStringLiteral("access_token"), QStringLiteral("standin-fake-renewed-access")},
                                {QStringLiteral("expires_in"), 3600}});
        }
        // The auth_url handed out by start lands here; any id after /consent/, known or not, gets
        // the page.
        if (request.method == "GET" && request.path.startsWith("/consent/")) {
            return Reply::raw(200,
                              "<html><body><p>Stand-in broker: access granted. "
                              "Return to ledgerprobe.</p></body></html>",
                              "text/html; charset=utf-8");
        }
        return notFound();
    }

private:
    QString m_base;
    // Poll count per flow id, kept from start until the poll that completes it.
    QHash<QString, int> m_polls;
};

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("standinbroker"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("Stand-in OAuth broker on 127.0.0.1 for trying out ledgerprobe"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption({QStringLiteral("p"), QStringLiteral("port")},
                                        QStringLiteral("Port to listen on (default 8765)."), QStringLiteral("port"),
                                        QStringLiteral("8765"));
    parser.addOption(portOption);
    parser.process(app);

    QTextStream out(stdout);
    QTextStream err(stderr);
    bool ok = false;
    // toUInt leaves ok false for text such as "abc" or "-1". Port 0 and anything above 65535 are
    // refused as well.
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        err << "Invalid port: " << parser.value(portOption) << Qt::endl;
        return 1;
    }

    StandInServer server;
    // The cast is exact because of the range check above; for example, 70000 never reaches here to
    // wrap to 4464.
    if (!server.start(quint16(port))) {
        err << "Cannot listen on 127.0.0.1:" << port << Qt::endl;
        return 1;
    }
    // The broker takes the base URL the server reports, so the links it hands out point back at
    // this server and port.
    Broker broker(server.baseUrl());
    // broker is captured by reference; it outlives the server's use of it because both stay in
    // scope until main returns. Requests the server does not answer itself go to broker.answer().
    server.setFallback([&broker](const StandInServer::Request &request) { return broker.answer(request); });
    // Logs each request's method and path to stdout, one line per request.
    QObject::connect(&server, &StandInServer::requestReceived, &server, [&out](const StandInServer::Request &request) {
        out << request.method << ' ' << request.path << Qt::endl;
    });

    // The printed address ends in /v1/broker, and every broker path the Broker matches begins with
    // that same prefix, followed by /v1/auth/... or /v1/token/....
    out << "Stand-in broker listening; start the programs with TALLYFORGE_ENDPOINTS=broker=" << server.baseUrl()
        << "/v1/broker" << Qt::endl;
    return app.exec();
}
