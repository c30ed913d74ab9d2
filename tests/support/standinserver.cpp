/*
 * A loopback HTTP/1.1 server for tests. Each socket buffers bytes until a whole request, headers
 * plus Content-Length body, is present. The request is recorded in m_requests, announced by
 * requestReceived, and answered. The reply comes from the first of these: a per-path queue, a
 * standing reply, the fallback handler, or a 404. It is written at once or after its delay, and
 * every write closes the connection.
 */
#include "tests/support/standinserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

QByteArray StandInServer::Request::header(const QByteArray &name) const
{
    // Names compare case-insensitively and the first match wins, so later values of a repeated
    // header are never returned.
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return header.second;
    }
    return QByteArray();
}

bool StandInServer::Request::hasHeader(const QByteArray &name) const
{
    for (const auto &header : headers) {
        if (header.first.compare(name, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

namespace {

QString formDecoded(QByteArray encoded)
{
    // '+' becomes a space before percent-decoding, so an encoded %2B still comes out as '+':
    // a+b%2Bc decodes to "a b+c".
    encoded.replace('+', ' ');
    return QString::fromUtf8(QByteArray::fromPercentEncoding(encoded));
}

} // namespace

QString StandInServer::Request::formValue(const QByteArray &name) const
{
    for (const QByteArray &field : body.split('&')) {
        const qsizetype equals = field.indexOf('=');
        // equals > 0 skips fields with no '=' or an empty name; the first field whose decoded name
        // matches wins.
        if (equals > 0 && formDecoded(field.left(equals)) == QString::fromUtf8(name))
            return formDecoded(field.mid(equals + 1));
    }
    return QString();
}

std::optional<QPair<QString, QString>> StandInServer::Request::basicCredentials() const
{
    const QByteArray value = header("Authorization");
    if (!value.startsWith("Basic "))
        return std::nullopt;
    const QByteArray pair = QByteArray::fromBase64(value.mid(6));
    // Only the first colon splits, so id:se:cret gives id and se:cret, and each half is then
    // form-decoded.
    const qsizetype colon = pair.indexOf(':');
    if (colon < 0)
        return std::nullopt;
    return QPair<QString, QString>(formDecoded(pair.left(colon)), formDecoded(pair.mid(colon + 1)));
}

StandInServer::Reply StandInServer::Reply::json(int status, const QJsonObject &object)
{
    Reply reply;
    reply.status = status;
    reply.body = QJsonDocument(object).toJson(QJsonDocument::Compact);
    return reply;
}

StandInServer::Reply StandInServer::Reply::raw(int status, const QByteArray &body, const QByteArray &contentType)
{
    Reply reply;
    reply.status = status;
    reply.body = body;
    reply.contentType = contentType;
    return reply;
}

StandInServer::Reply StandInServer::Reply::silent()
{
    Reply reply;
    reply.noAnswer = true;
    return reply;
}

StandInServer::StandInServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    connect(m_server, &QTcpServer::newConnection, this, &StandInServer::onNewConnection);
}

StandInServer::~StandInServer() = default;

bool StandInServer::start(quint16 port)
{
    return m_server->listen(QHostAddress::LocalHost, port);
}

quint16 StandInServer::port() const
{
    return m_server->serverPort();
}

QString StandInServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port());
}

void StandInServer::enqueue(const QByteArray &path, const Reply &reply)
{
    m_queued[path].append(reply);
}

void StandInServer::setStanding(const QByteArray &path, const Reply &reply)
{
    m_standing.insert(path, reply);
}

QList<StandInServer::Request> StandInServer::requests(const QByteArray &path) const
{
    QList<Request> matching;
    for (const Request &request : m_requests) {
        if (request.path == path)
            matching.append(request);
    }
    return matching;
}

void StandInServer::onNewConnection()
{
    while (QTcpSocket *socket = m_server->nextPendingConnection()) {
        // Parenting to the server frees any sockets still open when it is destroyed; a
        // disconnected socket is freed later and its buffer dropped.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadyRead(socket); });
        connect(socket, &QTcpSocket::disconnected, this, [this, socket] {
            m_buffers.remove(socket);
            socket->deleteLater();
        });
    }
}

void StandInServer::onReadyRead(QTcpSocket *socket)
{
    QByteArray &buffer = m_buffers[socket];
    buffer += socket->readAll();

    // Several requests may arrive on one kept-alive connection.
    for (;;) {
        const int headerEnd = int(buffer.indexOf("\r\n\r\n"));
        if (headerEnd < 0)
            return;
        // Lines are split on '\n' and each is trimmed, which also strips the '\r'.
        const QList<QByteArray> lines = buffer.left(headerEnd).split('\n');
        Request request;
        const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
        request.method = requestLine.value(0);
        request.target = requestLine.value(1);
        const int question = int(request.target.indexOf('?'));
        request.path = question < 0 ? request.target : request.target.left(question);
        request.query = question < 0 ? QByteArray() : request.target.mid(question + 1);
        qsizetype contentLength = 0;
        // Lines without a colon, or starting with one, are skipped; without Content-Length the
        // body is empty.
        for (int i = 1; i < lines.size(); ++i) {
            const QByteArray line = lines.at(i).trimmed();
            const int colon = int(line.indexOf(':'));
            if (colon <= 0)
                continue;
            const QByteArray name = line.left(colon).trimmed();
            const QByteArray value = line.mid(colon + 1).trimmed();
            request.headers.append({name, value});
            if (name.compare("content-length", Qt::CaseInsensitive) == 0)
                contentLength = value.toLongLong();
        }
        // Example: headers ending at offset 120 with Content-Length 30 need 154 bytes. With fewer,
        // the method returns and reparses the headers when more data arrives.
        const qsizetype total = headerEnd + 4 + contentLength;
        if (buffer.size() < total)
            return;
        request.body = buffer.mid(headerEnd + 4, contentLength);
        // Removing the consumed bytes puts any following request at the start of the buffer for
        // the loop's next pass.
        buffer.remove(0, total);

        m_requests.append(request);
        // The request is recorded and signalled before its reply is chosen, so a directly
        // connected listener can still enqueue a reply for it.
        Q_EMIT requestReceived(request);
        respond(socket, request);
    }
}

void StandInServer::respond(QTcpSocket *socket, const Request &request)
{
    Reply reply;
    auto queued = m_queued.find(request.path);
    if (queued != m_queued.end() && !queued->isEmpty())
        reply = queued->takeFirst();
    else if (m_standing.contains(request.path))
        reply = m_standing.value(request.path);
    else if (m_fallback)
        reply = m_fallback(request);
    else
        reply = Reply::raw(404, "not scripted");

    // Such a reply leaves the socket open and unanswered until the peer closes it.
    if (reply.noAnswer)
        return;
    if (reply.delayMs > 0) {
        // The guard skips the write if the socket was deleted after disconnecting during the
        // delay; the reply is captured by value.
        QPointer<QTcpSocket> guarded(socket);
        QTimer::singleShot(reply.delayMs, this, [guarded, reply] {
            if (guarded)
                writeReply(guarded, reply);
        });
        return;
    }
    writeReply(socket, reply);
}

void StandInServer::writeReply(QTcpSocket *socket, const Reply &reply)
{
    if (reply.dropConnection) {
        // abort() closes at once and discards anything unsent, so the client gets no response at
        // all.
        socket->abort();
        return;
    }
    QByteArray response = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
    response += "Content-Type: " + reply.contentType + "\r\n";
    response += "Content-Length: " + QByteArray::number(reply.body.size()) + "\r\n";
    for (const auto &header : reply.headers)
        response += header.first + ": " + header.second + "\r\n";
    response += "Connection: close\r\n\r\n";
    response += reply.body;
    socket->write(response);
    // disconnectFromHost() closes only after the written bytes are sent, in line with the
    // Connection: close header.
    socket->disconnectFromHost();
}
