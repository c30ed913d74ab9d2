#include "skills/net/requestsender.h"

#include "skills/net/replyguard.h"
#include "skills/net/singleusebody.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <QVariant>

#include <memory>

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

namespace {

// Qt unpacks a compressed body it asked for on its own, and hands on what it
// got, without an error, when that fails. Asked for no compression, a body
// arrives as sent, and one compressed anyway is refused by read().
QNetworkRequest uncompressed(QNetworkRequest request)
{
    if (!request.hasRawHeader("Accept-Encoding"))
        request.setRawHeader("Accept-Encoding", "identity");
    return request;
}

} // namespace

void RequestSender::get(const QNetworkRequest &request, QObject *context, const Callback &callback)
{
    watch(m_manager->get(uncompressed(request)), context, callback);
}

void RequestSender::post(const QNetworkRequest &request, const QByteArray &body, QObject *context,
                         const Callback &callback)
{
    watch(m_manager->post(uncompressed(request), body), context, callback);
}

void RequestSender::postOnce(const QNetworkRequest &request, const QByteArray &body, QObject *context,
                             const Callback &callback)
{
    // A body Qt cannot rewind, which it is told not to keep a copy of: a
    // resend would need it again, so Qt fails the reply instead.
    QNetworkRequest once = uncompressed(request);
    once.setHeader(QNetworkRequest::ContentLengthHeader, body.size());
    once.setAttribute(QNetworkRequest::DoNotBufferUploadDataAttribute, true);
    auto *device = new SingleUseBody(body, this);
    QNetworkReply *reply = m_manager->post(once, device);
    device->setParent(reply);
    watch(reply, context, callback);
}

void RequestSender::sendCustom(const QNetworkRequest &request, const QByteArray &verb,
                               const std::optional<QByteArray> &body, QObject *context, const Callback &callback)
{
    const QNetworkRequest sent = uncompressed(request);
    watch(body ? m_manager->sendCustomRequest(sent, verb, *body) : m_manager->sendCustomRequest(sent, verb), context,
          callback);
}

void RequestSender::watch(QNetworkReply *reply, QObject *context, const Callback &callback)
{
    ReplyGuard::watch(reply, m_timeoutMs, m_replyLimit);
    // Deleted whether or not the context still wants the answer.
    connect(reply, &QNetworkReply::finished, reply, &QObject::deleteLater);
    // Qt reports the body's bytes as they are written to the connection; once
    // all are, a service that stays silent may still have acted on them.
    auto sent = std::make_shared<bool>(false);
    connect(reply, &QNetworkReply::uploadProgress, reply, [sent](qint64 done, qint64 total) {
        if (total > 0 && done == total)
            *sent = true;
    });
    connect(reply, &QNetworkReply::finished, context, [reply, callback, sent] {
        if (callback)
            callback(read(reply, *sent));
    });
}

namespace {

// The errors Qt derives from an HTTP error status: the service answered, and
// its error page is its answer. Every other error after a status means the
// reply itself failed.
bool errorOfTheStatus(QNetworkReply::NetworkError error)
{
    switch (error) {
        case QNetworkReply::ContentAccessDenied:
        case QNetworkReply::ContentOperationNotPermittedError:
        case QNetworkReply::ContentNotFoundError:
        case QNetworkReply::AuthenticationRequiredError:
        case QNetworkReply::ContentConflictError:
        case QNetworkReply::ContentGoneError:
        case QNetworkReply::UnknownContentError:
        case QNetworkReply::ProtocolInvalidOperationError:
        case QNetworkReply::InternalServerError:
        case QNetworkReply::OperationNotImplementedError:
        case QNetworkReply::ServiceUnavailableError:
        case QNetworkReply::UnknownServerError:
            return true;
        default:
            return false;
    }
}

} // namespace

RequestSender::Answer RequestSender::read(QNetworkReply *reply, bool requestSent)
{
    Answer answer;
    answer.requestSent = requestSent;
    const QString stopped = ReplyGuard::failure(reply);
    answer.stopped = !stopped.isEmpty();
    answer.timedOut = ReplyGuard::timedOut(reply);
    answer.networkError = reply->error();
    if (answer.stopped) {
        answer.error = stopped;
        return answer;
    }
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (answer.networkError != QNetworkReply::NoError) {
        answer.error = reply->errorString();
        if (status == 0)
            return answer;
        if (!(status >= 400 && errorOfTheStatus(answer.networkError))) {
            // However many bytes came, a cut body is no answer: a caller that
            // printed or stored it would pass a truncated copy on as whole.
            answer.brokeOff = true;
            answer.error = tr("The reply broke off after its status: %1").arg(answer.error);
            return answer;
        }
    }
    const QByteArray encoding = reply->rawHeader("Content-Encoding").trimmed().toLower();
    if (!encoding.isEmpty() && encoding != "identity") {
        answer.brokeOff = true;
        answer.networkError = QNetworkReply::ProtocolFailure;
        answer.error = tr("The reply broke off after its status: it came encoded as \"%1\", which was not asked "
                          "for, and cannot be read")
                           .arg(QString::fromLatin1(encoding.left(40)));
        return answer;
    }
    answer.httpStatus = status;
    answer.body = ReplyGuard::takeBody(reply);
    return answer;
}

} // namespace skills
