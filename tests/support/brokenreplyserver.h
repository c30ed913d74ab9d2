#ifndef TESTS_BROKENREPLYSERVER_H
#define TESTS_BROKENREPLYSERVER_H

#include <QByteArray>
#include <QObject>

class QTcpServer;
class QTcpSocket;

/*! \brief A loopback HTTP server whose every answer goes wrong after its
 *  status line, the ways real servers and proxies fail: an endless chunked
 *  body, a body cut off short of its stated length, or a compressed body that
 *  cannot be unpacked.
 *
 * The chunked body is produced as the client reads it, so the server itself
 * holds only one chunk however large the reply, and bytesSent() tells how far
 * the client let it get.
 */
class BrokenReplyServer : public QObject
{
    Q_OBJECT

public:
    enum class Mode { Chunked, CutOff, BadCompression };

    explicit BrokenReplyServer(QObject *parent = nullptr);

    bool start();
    /*! "http://127.0.0.1:<port>", no trailing slash. */
    QString baseUrl() const;

    /*! Chunked: \a bytes in all. CutOff: states \a bytes and sends \a sent of them. */
    void setMode(Mode mode, qint64 bytes, qint64 sent = 0);
    void setStatus(int status) { m_status = status; }

    int requests() const { return m_requests; }
    qint64 bytesSent() const { return m_bytesSent; }

private:
    void serve(QTcpSocket *socket);
    void feed(QTcpSocket *socket);

    QTcpServer *m_server;
    Mode m_mode = Mode::Chunked;
    qint64 m_bytes = 0;
    qint64 m_sent = 0;
    int m_status = 200;
    int m_requests = 0;
    qint64 m_bytesSent = 0;
};

#endif
