/*
 * Sends HTTP requests through one QNetworkAccessManager it owns, which follows redirects only
 * within the same origin, and hands each finished reply to a callback as an Answer. Every send
 * path ends in watch(), which attaches the current timeout and reply limit through ReplyGuard,
 * schedules the reply's deletion when it finishes, and runs the callback through the context
 * object. read() builds the Answer from a finished reply, checking ReplyGuard's stop reason before
 * the network error. setTimeout() and setReplyLimit() apply to requests sent after them.
 */
#include "skills/requestsender.h"

#include "skills/replyguard.h"
#include "skills/singleusebody.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QVariant>

namespace skills {

RequestSender::RequestSender(QObject *parent)
    : QObject(parent)
    , m_manager(new QNetworkAccessManager(this))
{
    m_manager->setRedirectPolicy(QNetworkRequest::SameOriginRedirectPolicy);
}

void RequestSender::setTimeout(int msec)
{
    m_timeoutMs = msec;
}

void RequestSender::setReplyLimit(qint64 bytes)
{
    m_replyLimit = bytes;
}

void RequestSender::get(const QNetworkRequest &request, QObject *context, const Callback &callback)
{
    watch(m_manager->get(request), context, callback);
}

void RequestSender::post(const QNetworkRequest &request, const QByteArray &body, QObject *context,
                         const Callback &callback)
{
    watch(m_manager->post(request, body), context, callback);
}

void RequestSender::postOnce(const QNetworkRequest &request, const QByteArray &body, QObject *context,
                             const Callback &callback)
{
    // A body Qt cannot rewind, which it is told not to keep a copy of: a
    // resend would need it again, so Qt fails the reply instead.
    QNetworkRequest once(request);
    // The body goes out as an unbuffered device, so its length is given from the byte array rather
    // than left for Qt to learn by reading.
    once.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    once.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    // Parented to the sender until the reply exists, then handed to the reply so it is freed along
    // with it.
    auto *device = new SingleUseBody(body, this);
    QNetworkReply *reply = m_manager->post(once, device);
    device->setParent(reply);
    watch(reply, context, callback);
}

void RequestSender::sendCustom(const QNetworkRequest &request, const QByteArray &verb,
                               const std::optional<QByteArray> &body, QObject *context, const Callback &callback)
{
    // An empty optional sends the verb with no body at all; an engaged but empty array takes the
    // overload with a body.
    watch(body ? m_manager->sendCustomRequest(request, verb, *body) : m_manager->sendCustomRequest(request, verb),
          context, callback);
}

void RequestSender::watch(QNetworkReply *reply, QObject *context, const Callback &callback)
{
    // Timeout and limit are read here, so a later setTimeout() or setReplyLimit() leaves this
    // reply as it is.
    ReplyGuard::watch(reply, m_timeoutMs, m_replyLimit);
    // Deleted whether or not the context still wants the answer.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    // With context as receiver, a destroyed context means the lambda never runs, while the reply
    // is still deleted by the connection above. deleteLater takes effect only after this slot
    // returns, so read() can still use the reply.
    connect(reply, &QNetworkReply::finished, context, [reply, callback] {
        if (callback)
            callback(read(reply));
    });
}

RequestSender::Answer RequestSender::read(QNetworkReply *reply)
{
    Answer answer;
    const QString stopped = ReplyGuard::failure(reply);
    answer.stopped = !stopped.isEmpty();
    answer.timedOut = ReplyGuard::timedOut(reply);
    answer.networkError = reply->error();
    // When the guard stopped the reply, its reason becomes the error and status and body stay at
    // their defaults.
    if (answer.stopped) {
        answer.error = stopped;
        return answer;
    }
    // A network error does not skip the status and body, so an HTTP error response keeps both.
    if (answer.networkError != QNetworkReply::NoError)
        answer.error = reply->errorString();
    answer.httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    answer.body = reply->readAll();
    return answer;
}

} // namespace skills
