#ifndef SKILLS_REPLYGUARD_H
#define SKILLS_REPLYGUARD_H

#include <QByteArray>
#include <QObject>
#include <QString>

class QNetworkReply;
class QTimer;

namespace skills {

/*! \brief Bounds one network reply in time and size.
 *
 * A service that accepts the connection and never answers, or one that sends
 * an endless body, would otherwise keep a renewal or a sign-in open forever
 * and fill memory. The guard aborts the reply once the deadline passes or the
 * body grows past the limit; the reply then finishes as usual and its handler
 * asks failure() for the reason before reading anything.
 *
 * The deadline covers the whole request, not just silences between packets:
 * a renewal lease must outlast its request, so the request needs a hard end.
 */
class ReplyGuard : public QObject
{
    Q_OBJECT

public:
    /*! Thirty seconds: far beyond any real token or API answer. */
    static constexpr int defaultTimeoutMs = 30000;
    /*! Token, sign-in and error replies: no real one comes near 1 MiB. */
    static constexpr qint64 defaultReplyLimit = qint64(1) << 20;
    /*! QuickBooks data replies (queries, reports) can be large. */
    static constexpr qint64 dataReplyLimit = qint64(64) << 20;

    /*! Watches \a reply (the guard becomes its child). */
    static ReplyGuard *watch(QNetworkReply *reply, int timeoutMs = defaultTimeoutMs,
                             qint64 maxBytes = defaultReplyLimit);

    /*! Why the guard stopped \a reply, as a sentence; empty when it did not. */
    static QString failure(const QNetworkReply *reply);
    /*! Why \a reply failed, in words: the guard's when it stopped the reply
     *  (the user reads "did not answer", not "Operation canceled"), otherwise
     *  the network's. */
    static QString errorText(const QNetworkReply *reply);
    /*! The HTTP status of an answer that arrived; 0 when none did (no
     *  connection, or the guard stopped the reply). */
    static int httpStatus(const QNetworkReply *reply);

    /*! A finished reply as its caller judges it: an HTTP answer with its
     *  body, or the reason none came. */
    struct Answer
    {
        int httpStatus = 0; // 0 when no HTTP answer came
        QByteArray body;
        QString error;      // set when no HTTP answer came
    };
    static Answer read(QNetworkReply *reply);

private:
    enum class Stop { None, TimedOut, TooLarge };

    ReplyGuard(QNetworkReply *reply, int timeoutMs, qint64 maxBytes);
    void stop(Stop reason);
    void checkSize(qint64 received, qint64 total);

    QNetworkReply *m_reply;
    QTimer *m_deadline;
    qint64 m_maxBytes;
    int m_timeoutMs;
    Stop m_stopped = Stop::None;
};

/*! True when \a value holds a control character (CR, LF, NUL, ...). Tokens and
 *  ids go into request headers and URLs; one that carries such a character
 *  could add a header or end the request early, so it is refused instead. */
bool hasControlCharacters(const QString &value);

} // namespace skills

#endif
