// A stand-in OAuth broker on 127.0.0.1 for trying ledgerprobe's sign-in and
// token renewal without the real service. It hands out obviously fake tokens
// and never listens beyond the loopback interface.

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTextStream>
#include <QUuid>

#include <memory>

namespace {

// The poll that brings the tokens; the first is answered 404, the ones between "pending".
constexpr int kTokenPoll = 3;

struct Response
{
    int status = 404;
    QByteArray body = "{\"error\":\"not found\"}";
    QByteArray contentType = "application/json";
};

Response json(const QJsonObject &object)
{
    return Response{200, QJsonDocument(object).toJson(QJsonDocument::Compact), "application/json"};
}

class Broker
{
public:
    explicit Broker(quint16 port) : m_port(port) {}

    Response answer(const QByteArray &method, const QByteArray &path)
    {
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(m_port);
        const QByteArray pollPrefix = "/v1/broker/v1/auth/poll/";

        if (method == "POST" && path == "/v1/broker/v1/auth/start") {
            const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
            m_polls.insert(id, 0);
            return json({{QStringLiteral("auth_url"), base + QStringLiteral("/consent/") + id},
                         {QStringLiteral("poll_url"), base + QString::fromLatin1(pollPrefix) + id}});
        }
        if (method == "GET" && path.startsWith(pollPrefix)) {
            const QString id = QString::fromUtf8(path.mid(pollPrefix.size()));
            if (!m_polls.contains(id))
                return Response{};
            const int seen = ++m_polls[id];
            if (seen == 1)
                return Response{};
            if (seen < kTokenPoll)
                return json({{QStringLiteral("status"), QStringLiteral("pending")}});
            m_polls.remove(id);
            return json({{QStringLiteral("status"), QStringLiteral("complete")},
                         {QStringLiteral("access_token"), QStringLiteral("standin-fake-access-") + id.left(8)},
                         {QStringLiteral("refresh_token"), QStringLiteral("standin-fake-refresh-") + id.left(8)},
                         {QStringLiteral("expires_at"),
                          QDateTime::currentDateTimeUtc().addSecs(3600).toString(Qt::ISODate)},
                         {QStringLiteral("realmId"), QStringLiteral("9130000000000001")}});
        }
        if (method == "POST" && path == "/v1/broker/v1/token/refresh") {
            return json({{QStringLiteral("access_token"), QStringLiteral("standin-fake-renewed-access")},
                         {QStringLiteral("expires_in"), 3600}});
        }
        if (method == "GET" && path.startsWith("/consent/")) {
            return Response{200, "<html><body><p>Stand-in broker: access granted. "
                                 "Return to ledgerprobe.</p></body></html>",
                            "text/html; charset=utf-8"};
        }
        return Response{};
    }

private:
    quint16 m_port;
    QHash<QString, int> m_polls;
};

void serve(QTcpSocket *socket, QByteArray *buffer, Broker *broker, QTextStream *out)
{
    const int headerEnd = int(buffer->indexOf("\r\n\r\n"));
    if (headerEnd < 0)
        return;
    const QList<QByteArray> lines = buffer->left(headerEnd).split('\n');
    qsizetype contentLength = 0;
    for (const QByteArray &line : lines.mid(1)) {
        const int colon = int(line.indexOf(':'));
        if (colon > 0 && line.left(colon).trimmed().compare("content-length", Qt::CaseInsensitive) == 0)
            contentLength = line.mid(colon + 1).trimmed().toLongLong();
    }
    if (buffer->size() < headerEnd + 4 + contentLength)
        return;

    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    const QByteArray method = requestLine.value(0);
    QByteArray path = requestLine.value(1);
    const int query = int(path.indexOf('?'));
    if (query >= 0)
        path.truncate(query);
    buffer->clear();

    const Response response = broker->answer(method, path);
    *out << method << ' ' << path << " -> " << response.status << Qt::endl;
    QByteArray reply = "HTTP/1.1 " + QByteArray::number(response.status) + (response.status == 200 ? " OK" : " Not Found");
    reply += "\r\nContent-Type: " + response.contentType;
    reply += "\r\nContent-Length: " + QByteArray::number(response.body.size());
    reply += "\r\nConnection: close\r\n\r\n" + response.body;
    socket->write(reply);
    socket->disconnectFromHost();
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("standinbroker"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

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
    const uint port = parser.value(portOption).toUInt(&ok);
    if (!ok || port == 0 || port > 65535) {
        err << "Invalid port: " << parser.value(portOption) << Qt::endl;
        return 1;
    }

    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, quint16(port))) {
        err << "Cannot listen on 127.0.0.1:" << port << ": " << server.errorString() << Qt::endl;
        return 1;
    }
    Broker broker{quint16(port)};
    QObject::connect(&server, &QTcpServer::newConnection, &server, [&server, &broker, &out] {
        while (QTcpSocket *socket = server.nextPendingConnection()) {
            // Freed with the socket, which holds the only connections that share it.
            auto buffer = std::make_shared<QByteArray>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [socket, buffer, &broker, &out] {
                buffer->append(socket->readAll());
                serve(socket, buffer.get(), &broker, &out);
            });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });

    out << "Stand-in broker listening; build ledgerprobe with -DLEDGERPROBE_BROKER_URL=http://127.0.0.1:" << port
        << "/v1/broker" << Qt::endl;
    return app.exec();
}
