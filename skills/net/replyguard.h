#ifndef SKILLS_REPLYGUARD_H
#define SKILLS_REPLYGUARD_H

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkReply;
class QTimer;

namespace skills {

/*! \brief Bounds one network reply in time and size (the request sender's guard).
 *
 * A service that accepts the connection and never answers, or one that sends
 * an endless body, would otherwise keep a renewal or a sign-in open forever
 * and fill memory. The guard aborts the reply once the deadline passes or the
 * body grows past the limit; the reply then finishes as usual and its reader
 * asks failure() for the reason before reading anything.
 *
 * The deadline covers the whole request, not just silences between packets:
 * a renewal lease must outlast its request, so the request needs a hard end.
 */
class ReplyGuard : public QObject
{
    Q_OBJECT

public:
    /*! The most an error reply (status 400 and above) may hold, whatever
     *  the limit for data replies: an error page is never large. */
    static constexpr qint64 errorReplyLimit = qint64(1) << 20;

    /*! Watches \a reply (the guard becomes its child). */
    static void watch(QNetworkReply *reply, int timeoutMs, qint64 maxBytes);

    /*! Why the guard stopped \a reply, as a sentence; empty when it did not. */
    static QString failure(const QNetworkReply *reply);
    /*! The body read so far and the rest \a reply holds, taken out of both. */
    static QByteArray takeBody(QNetworkReply *reply);
    /*! Whether the deadline (not the size limit) stopped \a reply. */
    static bool timedOut(const QNetworkReply *reply);

private:
    enum class Stop { None, TimedOut, TooLarge };

    ReplyGuard(QNetworkReply *reply, int timeoutMs, qint64 maxBytes);
    void stop(Stop reason);
    void checkSize(qint64 total);
    /*! Moves what Qt holds into the guard's body, stopping at the limit. */
    void drain();

    QNetworkReply *m_reply;
    QTimer *m_deadline;
    qint64 m_maxBytes;
    int m_timeoutMs;
    Stop m_stopped = Stop::None;
    QByteArray m_body;
};

} // namespace skills

#endif
