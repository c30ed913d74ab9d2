#include "skills/net/replyguard.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QVariant>

#include <utility>

namespace skills {

namespace {

// What Qt may hold of a body before the guard takes it.
constexpr qint64 kReadBuffer = 64 * 1024;

} // namespace

ReplyGuard::ReplyGuard(QNetworkReply *reply, int timeoutMs, qint64 maxBytes)
    : QObject(reply)
    , m_reply(reply)
    , m_deadline(new QTimer(this))
    , m_maxBytes(maxBytes)
    , m_timeoutMs(timeoutMs)
{
    m_deadline->setSingleShot(true);
    connect(m_deadline, &QTimer::timeout, this, [this] { stop(Stop::TimedOut); });
    // Qt would otherwise read a body as fast as it comes, whatever its size,
    // and the limit could only be checked on what it had already buffered. A
    // small buffer that the guard empties as it fills keeps memory near the
    // limit, however the body is framed (a chunked one states no length).
    reply->setReadBufferSize(kReadBuffer);
    connect(reply, &QNetworkReply::readyRead, this, &ReplyGuard::drain);
    // The announced length stops an oversized body before any of it is buffered.
    connect(reply, &QNetworkReply::metaDataChanged, this, [this] {
        if (m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() >= 400)
            m_maxBytes = qMin(m_maxBytes, errorReplyLimit);
        const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid())
            checkSize(length.toLongLong());
    });
    connect(reply, &QNetworkReply::finished, m_deadline, &QTimer::stop);
    m_deadline->start(timeoutMs);
}

void ReplyGuard::watch(QNetworkReply *reply, int timeoutMs, qint64 maxBytes)
{
    new ReplyGuard(reply, timeoutMs, maxBytes);
}

void ReplyGuard::checkSize(qint64 total)
{
    if (total > m_maxBytes)
        stop(Stop::TooLarge);
}

void ReplyGuard::drain()
{
    while (m_stopped == Stop::None && m_reply->bytesAvailable() > 0) {
        // One byte past the limit is enough to know the body is too large.
        const qint64 room = m_maxBytes + 1 - m_body.size();
        m_body += m_reply->read(qMin(m_reply->bytesAvailable(), qMax<qint64>(room, 1)));
        if (m_body.size() > m_maxBytes) {
            m_body.clear();
            stop(Stop::TooLarge);
        }
    }
}

QByteArray ReplyGuard::takeBody(QNetworkReply *reply)
{
    ReplyGuard *guard = reply ? reply->findChild<ReplyGuard *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!guard)
        return reply ? reply->readAll() : QByteArray();
    guard->drain();
    return std::exchange(guard->m_body, QByteArray());
}

void ReplyGuard::stop(Stop reason)
{
    if (m_stopped != Stop::None || m_reply->isFinished())
        return;
    m_stopped = reason;
    m_reply->abort();
}

bool ReplyGuard::timedOut(const QNetworkReply *reply)
{
    const ReplyGuard *guard = reply ? reply->findChild<ReplyGuard *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    return guard && guard->m_stopped == Stop::TimedOut;
}

QString ReplyGuard::failure(const QNetworkReply *reply)
{
    const ReplyGuard *guard = reply ? reply->findChild<ReplyGuard *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
    if (!guard)
        return QString();
    switch (guard->m_stopped) {
        case Stop::TimedOut:
            return guard->m_timeoutMs % 1000 == 0
                ? tr("The server did not answer within %1 seconds").arg(guard->m_timeoutMs / 1000)
                : tr("The server did not answer within %1 ms").arg(guard->m_timeoutMs);
        case Stop::TooLarge:
            return tr("The server's reply was larger than %1 KiB and was not read").arg(guard->m_maxBytes / 1024);
        case Stop::None:
            break;
    }
    return QString();
}

} // namespace skills
