/*
 * Serves one deliberately faulty HTTP reply per loopback connection. Each socket's readyRead calls
 * serve(), which waits for the whole request head and writes the status line and headers chosen by
 * setMode() and setStatus(). In CutOff and BadCompression modes it then writes the whole body and
 * closes. In Chunked mode it hands off to feed(), which bytesWritten drives one chunk at a time.
 * The request and byte counters are shared by all connections.
 */
#include "tests/support/brokenreplyserver.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>

namespace {

// Upper bound on one chunk's payload, and on how much unsent data feed() lets queue before it
// waits.
constexpr qint64 kChunk = 64 * 1024;

} // namespace

BrokenReplyServer::BrokenReplyServer(QObject *parent)
    : QObject(parent)
    , m_server(new QTcpServer(this))
{
    // Takes every pending connection, since one newConnection signal can stand for several. Each
    // socket is the context of its own handlers, so they go away with it on deleteLater.
    connect(m_server, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { serve(socket); });
        }
    });
}

bool BrokenReplyServer::start()
{
    return m_server->listen(QHostAddress::LocalHost);
}

QString BrokenReplyServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server->serverPort());
}

void BrokenReplyServer::setMode(Mode mode, qint64 bytes, qint64 sent)
{
    m_mode = mode;
    m_bytes = bytes;
    m_sent = sent;
}

void BrokenReplyServer::serve(QTcpSocket *socket)
{
    // One request per connection; its body, if any, is not needed.
    if (socket->property("answered").toBool()) {
        // Data arriving after the answer is discarded so it does not pile up in the socket buffer.
        socket->readAll();
        return;
    }
    // Peeks rather than reads, so a head split over several readyRead calls accumulates in the
    // socket until the blank line arrives.
    const QByteArray head = socket->peek(socket->bytesAvailable());
    if (!head.contains("\r\n\r\n"))
        return;
    socket->readAll();
    socket->setProperty("answered", true);
    // Counts only requests that got an answer.
    ++m_requests;

    // The code is sent with the fixed reason phrase "Status", e.g. setStatus(503) gives "HTTP/1.1
    // 503 Status".
    QByteArray response = "HTTP/1.1 " + QByteArray::number(m_status) + " Status\r\nContent-Type: text/plain\r\n";
    switch (m_mode) {
        case Mode::Chunked:
            response += "Transfer-Encoding: chunked\r\n\r\n";
            socket->write(response);
            // The remaining payload is kept on each socket, so concurrent connections count down
            // their own bodies.
            socket->setProperty("left", m_bytes);
            connect(socket, &QTcpSocket::bytesWritten, socket, [this, socket] { feed(socket); });
            feed(socket);
            return;
        case Mode::CutOff:
            // The header promises m_bytes but only m_sent bytes follow, so with (1000, 10) the
            // client still expects 990 bytes when the connection closes.
            response += "Content-Length: " + QByteArray::number(m_bytes) + "\r\n\r\n" + QByteArray(int(m_sent), 'x');
            break;
        case Mode::BadCompression:
            // The filler bytes are not a gzip stream, so unpacking them fails.
            response += "Content-Encoding: gzip\r\nContent-Length: " + QByteArray::number(m_bytes) + "\r\n\r\n"
                + QByteArray(int(m_bytes), 'z');
            break;
    }
    // This count includes the status line and headers, while Chunked mode counts only payload.
    m_bytesSent += socket->write(response);
    socket->flush();
    socket->disconnectFromHost();
}

void BrokenReplyServer::feed(QTcpSocket *socket)
{
    // Keeps a little in flight, so the client's reading sets the pace.
    if (socket->bytesToWrite() > kChunk)
        return;
    const qint64 left = socket->property("left").toLongLong();
    // When the payload is exhausted, the terminating zero chunk goes out once; the property stops
    // later bytesWritten calls from repeating it.
    if (left <= 0) {
        if (!socket->property("ended").toBool()) {
            socket->setProperty("ended", true);
            socket->write("0\r\n\r\n");
            socket->disconnectFromHost();
        }
        return;
    }
    // E.g. 100000 bytes left gives a 65536-byte chunk (size line "10000" in hex) and then a
    // 34464-byte one.
    const qint64 size = qMin(left, kChunk);
    socket->write(QByteArray::number(size, 16) + "\r\n" + QByteArray(int(size), 'c') + "\r\n");
    m_bytesSent += size;
    socket->setProperty("left", left - size);
}
