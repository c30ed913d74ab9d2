#ifndef TESTS_STANDINSERVER_H
#define TESTS_STANDINSERVER_H

#include <QByteArray>
#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QUrlQuery>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;

/*! \brief A small HTTP/1.1 service on 127.0.0.1 that plays the outside services
 *  in tests: the OAuth broker, Xero's token endpoint and the QuickBooks API.
 *
 * Every request is recorded as received. Answers are scripted per path
 * (the path part of the request target, exactly as sent, without the query):
 * a queue of one-shot replies, then a standing reply, else 404.
 */
class StandInServer : public QObject
{
    Q_OBJECT

public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query exactly as received
        QByteArray path;   // target up to '?'
        QByteArray query;  // after '?', still encoded
        QList<QPair<QByteArray, QByteArray>> headers;
        QByteArray body;

        QByteArray header(const QByteArray &name) const; // case-insensitive; empty when absent
        bool hasHeader(const QByteArray &name) const;
        QJsonObject json() const { return QJsonDocument::fromJson(body).object(); }
        QUrlQuery formBody() const { return QUrlQuery(QString::fromUtf8(body)); }
        /*! One field of a form body, decoded as a form is ("+" a space). */
        QString formValue(const QByteArray &name) const;
        /*! The client ID and secret of an HTTP Basic header, each decoded
         *  as a form value, as a token endpoint reads them (RFC 6749
         *  section 2.3.1); nothing when the header is absent or malformed. */
        std::optional<QPair<QString, QString>> basicCredentials() const;
    };

    struct Reply
    {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "application/json";
        int delayMs = 0;                              // answer after this long
        bool noAnswer = false;                        // keep the connection open and never answer
        bool dropConnection = false;                  // close the connection without a response
        QList<QPair<QByteArray, QByteArray>> headers; // extra response headers, e.g. Location

        static Reply json(int status, const QJsonObject &object);
        static Reply raw(int status, const QByteArray &body, const QByteArray &contentType = "text/plain");
        static Reply silent();
    };

    using Handler = std::function<Reply(const Request &)>;

    explicit StandInServer(QObject *parent = nullptr);
    ~StandInServer() override;

    /*! Listens on 127.0.0.1, on \a port or, when it is 0, on a free one. */
    bool start(quint16 port = 0);
    quint16 port() const;
    /*! "http://127.0.0.1:<port>" with no trailing slash. */
    QString baseUrl() const;

    void enqueue(const QByteArray &path, const Reply &reply);
    void setStanding(const QByteArray &path, const Reply &reply);
    /*! Answers every request not scripted by path. */
    void setFallback(const Handler &handler) { m_fallback = handler; }

    QList<Request> requests() const { return m_requests; }
    QList<Request> requests(const QByteArray &path) const;
    int requestCount() const { return int(m_requests.size()); }
    void clearRequests() { m_requests.clear(); }

Q_SIGNALS:
    void requestReceived(const StandInServer::Request &request);

private:
    void onNewConnection();
    void onReadyRead(QTcpSocket *socket);
    void respond(QTcpSocket *socket, const Request &request);
    static void writeReply(QTcpSocket *socket, const Reply &reply);

    QTcpServer *m_server = nullptr;
    QHash<QByteArray, QList<Reply>> m_queued;
    QHash<QByteArray, Reply> m_standing;
    Handler m_fallback;
    QList<Request> m_requests;
    QHash<QTcpSocket *, QByteArray> m_buffers;
};

#endif
