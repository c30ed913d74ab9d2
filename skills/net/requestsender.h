// Layer skills/net: may include skills/common; Qt Core and Network.
#ifndef SKILLS_REQUESTSENDER_H
#define SKILLS_REQUESTSENDER_H

#include <QByteArray>
#include <QNetworkReply>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>

class QNetworkAccessManager;
class QNetworkRequest;

namespace skills {

/*! \brief The one way the suite sends a request to a service and reads what
 *  came back.
 *
 * Every request carries a token, a refresh token, a client secret or the API
 * key, so a redirect may stay on its scheme, host and port but never takes
 * the request to another server. Every reply is bounded in time (the deadline
 * covers the whole request) and in size, and a reply the bound stopped is told
 * in words ("did not answer") rather than as "Operation canceled".
 *
 * Each send ends in exactly one call of its callback, from the event loop,
 * while \a context lives; the reply is deleted after the callback returns.
 */
class RequestSender : public QObject
{
    Q_OBJECT

public:
    /*! Thirty seconds: far beyond any real token or API answer. */
    static constexpr int defaultTimeoutMs = 30000;
    /*! Token, sign-in and error replies: no real one comes near 1 MiB. */
    static constexpr qint64 defaultReplyLimit = qint64(1) << 20;
    /*! QuickBooks data replies (queries, reports) can be large. */
    static constexpr qint64 dataReplyLimit = qint64(64) << 20;

    /*! A finished request as its caller judges it. */
    struct Answer
    {
        /*! The HTTP status of an answer that arrived; 0 when none did (no
         *  connection, or the deadline or size limit stopped the reply). */
        int httpStatus = 0;
        /*! What the service sent, error pages included; empty when the reply
         *  was stopped. */
        QByteArray body;
        /*! Why the request failed, in words: the bound's when it stopped the
         *  reply, otherwise the network's. Empty when nothing failed. */
        QString error;
        /*! Qt's verdict: an HTTP error status counts as a failure too. */
        QNetworkReply::NetworkError networkError = QNetworkReply::NoError;
        /*! The deadline or the size limit ended the reply. */
        bool stopped = false;
        /*! A status came, then the reply failed (cut off, or a body that could
         *  not be unpacked): no answer, but the service may have acted on the
         *  request. */
        bool brokeOff = false;
        /*! The deadline ended it (no answer in time), as opposed to the size limit. */
        bool timedOut = false;
        /*! The whole request, body included, was handed to the connection:
         *  a request that then times out may have been acted on. */
        bool requestSent = false;

        bool failed() const { return stopped || networkError != QNetworkReply::NoError; }
        /*! The request went out and the connection closed before any answer:
         *  the server may have acted on it. */
        bool answerLost() const
        {
            return brokeOff
                || (!stopped && httpStatus == 0
                    && (networkError == QNetworkReply::ContentReSendError
                        || networkError == QNetworkReply::RemoteHostClosedError));
        }
    };
    using Callback = std::function<void(const Answer &answer)>;

    explicit RequestSender(QObject *parent = nullptr);

    /*! How long one request may take (30 s unless changed). */
    void setTimeout(int msec);
    int timeout() const { return m_timeoutMs; }
    /*! The largest reply body read (1 MiB unless changed). An error page is
     *  never read past the default, whatever this says. */
    void setReplyLimit(qint64 bytes);
    qint64 replyLimit() const { return m_replyLimit; }

    void get(const QNetworkRequest &request, QObject *context, const Callback &callback);
    void post(const QNetworkRequest &request, const QByteArray &body, QObject *context, const Callback &callback);
    /*! post() that goes out at most once: Qt never sends it again on its own
     *  when the connection closes before the answer (the reply then fails,
     *  and answerLost() says so). For every request that spends a token. */
    void postOnce(const QNetworkRequest &request, const QByteArray &body, QObject *context, const Callback &callback);
    /*! Any verb; \a body goes with the request when there is one, even empty. */
    void sendCustom(const QNetworkRequest &request, const QByteArray &verb, const std::optional<QByteArray> &body,
                    QObject *context, const Callback &callback);

private:
    void watch(QNetworkReply *reply, QObject *context, const Callback &callback);
    static Answer read(QNetworkReply *reply, bool requestSent);

    QNetworkAccessManager *m_manager;
    int m_timeoutMs = defaultTimeoutMs;
    qint64 m_replyLimit = defaultReplyLimit;
};

} // namespace skills

#endif
