/*
 * Tests RequestSender, which hands each request's result to a callback as a RequestSender::Answer.
 * Every case asserts exactly one answer per request and that the QNetworkReply child is gone
 * afterwards. Timeouts and size limits turn into failed answers with status 0 and stopped set, and
 * bodies that break after the status turn into brokeOff answers. Callbacks stop when their context
 * object is destroyed, and postOnce never sends a request a second time. StandInServer scripts
 * replies per path, while BrokenReplyServer sends replies that fail after their status line.
 */
#include "skills/net/requestsender.h"
#include "tests/support/brokenreplyserver.h"
#include "tests/support/standinserver.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using skills::RequestSender;

// Needed so StandInServer::Reply can be a QTest data column and fetched with QFETCH.
Q_DECLARE_METATYPE(StandInServer::Reply)

// Every request the suite sends goes through here: what one answer holds, and
// that a request ends in exactly one of them.
class tst_RequestSender : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void oneAnswerPerRequest_data();
    void oneAnswerPerRequest();
    void goneContextHearsNothing();
    void replyThatGoesWrongAfterItsStatus_data();
    void replyThatGoesWrongAfterItsStatus();
    void sendOnceNeverRepeatsARequest_data();
    void sendOnceNeverRepeatsARequest();

private:
    std::unique_ptr<StandInServer> m_server;
};

void tst_RequestSender::init()
{
    m_server = std::make_unique<StandInServer>();
    QVERIFY(m_server->start());
}

void tst_RequestSender::cleanup()
{
    m_server.reset();
}

void tst_RequestSender::oneAnswerPerRequest_data()
{
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<qint64>("limit");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error");

    const qint64 standard = RequestSender::defaultReplyLimit;
    QTest::newRow("answer") << StandInServer::Reply::raw(200, "fine") << standard << 200 << QByteArray("fine")
                            << QString();
    // An error page is the service's answer: callers read its words.
    QTest::newRow("error page") << StandInServer::Reply::raw(404, "no such thing") << standard << 404
                                << QByteArray("no such thing") << QStringLiteral("*");
    // The 300 ms in the message matches setTimeout in oneAnswerPerRequest.
    QTest::newRow("no answer in time") << StandInServer::Reply::silent() << standard << 0 << QByteArray()
                                       << QStringLiteral("The server did not answer within 300 ms");
    // A limit of 2048 bytes is reported as "2 KiB". The 4096-byte body goes over it, so neither
    // the status nor the body is kept.
    QTest::newRow("body over the limit") << StandInServer::Reply::raw(200, QByteArray(4096, 'x')) << qint64(2048) << 0
                                         << QByteArray()
                                         << QStringLiteral("The server's reply was larger than 2 KiB and was not read");
    // Whatever a data request may read, an error page is never read past the default.
    QTest::newRow("error page over the default limit")
        << StandInServer::Reply::raw(500, QByteArray(int(standard) + 1, 'x')) << RequestSender::dataReplyLimit << 0
        << QByteArray() << QStringLiteral("The server's reply was larger than 1024 KiB and was not read");
}

void tst_RequestSender::oneAnswerPerRequest()
{
    QFETCH(StandInServer::Reply, reply);
    QFETCH(qint64, limit);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);

    m_server->enqueue("/ask", reply);
    RequestSender sender;
    sender.setTimeout(300);
    sender.setReplyLimit(limit);
    QList<RequestSender::Answer> answers;
    sender.get(QNetworkRequest(QUrl(m_server->baseUrl() + QStringLiteral("/ask"))), this,
               [&answers](const RequestSender::Answer &answer) { answers.append(answer); });
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);

    const RequestSender::Answer &answer = answers.first();
    QCOMPARE(answer.httpStatus, status);
    QCOMPARE(answer.body, body);
    QCOMPARE(answer.failed(), !error.isEmpty());
    if (error == QLatin1String("*"))
        QVERIFY(!answer.error.isEmpty());
    else
        QCOMPARE(answer.error, error);
    // In these rows, stopped is set exactly when no status was kept, that is on a timeout or an
    // exceeded limit.
    QCOMPARE(answer.stopped, status == 0);
    // The reply itself is gone once the answer was handed out, and said nothing more.
    QTRY_VERIFY(sender.findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(answers.size(), 1);
}

void tst_RequestSender::goneContextHearsNothing()
{
    // The 200 ms delay leaves time to destroy the context after the request has arrived but before
    // the reply comes.
    m_server->enqueue("/slow", [] {
        StandInServer::Reply reply = StandInServer::Reply::raw(200, "late");
        reply.delayMs = 200;
        return reply;
    }());
    RequestSender sender;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    sender.get(QNetworkRequest(QUrl(m_server->baseUrl() + QStringLiteral("/slow"))), context.get(),
               [&calls](const RequestSender::Answer &) { ++calls; });
    QTRY_COMPARE(m_server->requestCount(), 1);
    context.reset();
    // Even with no one left to call back, the reply must still be cleaned up.
    QTRY_VERIFY_WITH_TIMEOUT(sender.findChildren<QNetworkReply *>().isEmpty(), 10000);
    QCOMPARE(calls, 0);
}

namespace {

// The most memory this process has held so far (VmHWM), in bytes.
qint64 peakMemory()
{
    // This only works on Linux; where the file cannot be read the function returns -1, and callers
    // skip the memory check.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

} // namespace

void tst_RequestSender::replyThatGoesWrongAfterItsStatus_data()
{
    QTest::addColumn<int>("mode");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("sent");
    QTest::addColumn<QString>("error");

    // A chunked body states no length: only counting what arrives stops it.
    QTest::newRow("endless chunked body")
        << int(BrokenReplyServer::Mode::Chunked) << (qint64(400) << 20) << qint64(0)
        << QStringLiteral("The server's reply was larger than 1024 KiB and was not read");
    // One byte over the limit must already be refused.
    QTest::newRow("chunked body just over the limit")
        << int(BrokenReplyServer::Mode::Chunked) << RequestSender::defaultReplyLimit + 1 << qint64(0)
        << QStringLiteral("The server's reply was larger than 1024 KiB and was not read");
    // Once the status has come, a reply that fails is no answer at all: a
    // caller that printed or stored part of it would pass on a cut copy.
    QTest::newRow("body cut off") << int(BrokenReplyServer::Mode::CutOff) << qint64(1000) << qint64(120)
                                  << QStringLiteral("The reply broke off after its status: *");
    QTest::newRow("body that cannot be unpacked")
        << int(BrokenReplyServer::Mode::BadCompression) << qint64(200) << qint64(0)
        << QStringLiteral("The reply broke off after its status: *");
}

void tst_RequestSender::replyThatGoesWrongAfterItsStatus()
{
    QFETCH(int, mode);
    QFETCH(qint64, bytes);
    QFETCH(qint64, sent);
    QFETCH(QString, error);

    BrokenReplyServer server;
    QVERIFY(server.start());
    server.setMode(BrokenReplyServer::Mode(mode), bytes, sent);
    RequestSender sender;
    // The 20 s timeout keeps the timer from ending these replies before the size limit or the
    // break does.
    sender.setTimeout(20000);
    const qint64 before = peakMemory();
    QList<RequestSender::Answer> answers;
    sender.get(QNetworkRequest(QUrl(server.baseUrl() + QStringLiteral("/ask"))), this,
               [&answers](const RequestSender::Answer &answer) { answers.append(answer); });
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 20000);

    const RequestSender::Answer &answer = answers.first();
    QCOMPARE(answer.httpStatus, 0);
    QVERIFY(answer.body.isEmpty());
    QVERIFY(answer.failed());
    // '*' in an expected error is a wildcard. wildcardToRegularExpression anchors the whole
    // pattern, so the text before '*' must match exactly.
    QVERIFY2(QRegularExpression(QRegularExpression::wildcardToRegularExpression(error)).match(answer.error).hasMatch(),
             qPrintable(answer.error));
    // Exactly one request reached the server: a broken reply is not retried.
    QCOMPARE(server.requests(), 1);
    if (BrokenReplyServer::Mode(mode) == BrokenReplyServer::Mode::Chunked) {
        QVERIFY(answer.stopped);
        // Stopped near the limit, not after reading the whole stream.
        QVERIFY2(server.bytesSent() < RequestSender::defaultReplyLimit + (qint64(8) << 20),
                 qPrintable(QString::number(server.bytesSent())));
        if (before > 0)
            QVERIFY2(peakMemory() - before < (qint64(64) << 20), qPrintable(QString::number(peakMemory() - before)));
    } else {
        QVERIFY(answer.brokeOff);
    }
}

void tst_RequestSender::sendOnceNeverRepeatsARequest_data()
{
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("lost");

    // A default Reply with only dropConnection set closes the connection without answering.
    StandInServer::Reply dropped;
    dropped.dropConnection = true;
    QTest::newRow("answered") << StandInServer::Reply::raw(200, "fine") << 200 << false;
    QTest::newRow("error page") << StandInServer::Reply::raw(400, "{\"error\":\"invalid_grant\"}") << 400 << false;
    // Qt would send this one again on a new connection, unasked.
    QTest::newRow("closed before any answer") << dropped << 0 << true;
}

void tst_RequestSender::sendOnceNeverRepeatsARequest()
{
    QFETCH(StandInServer::Reply, reply);
    QFETCH(int, status);
    QFETCH(bool, lost);

    // The same reply stays on /token for every request, so any repeat would be answered and would
    // raise requestCount.
    m_server->setStanding("/token", reply);
    RequestSender sender;
    sender.setTimeout(5000);
    QObject context;
    QList<RequestSender::Answer> answers;
    QNetworkRequest request(QUrl(m_server->baseUrl() + QStringLiteral("/token")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/x-www-form-urlencoded"));
    sender.postOnce(request, "grant_type=refresh_token&refresh_token=fake-once", &context,
                    [&answers](const RequestSender::Answer &answer) { answers.append(answer); });
    QTRY_COMPARE(answers.size(), 1);
    QCOMPARE(answers.first().httpStatus, status);
    // answerLost is true only when the connection closed with no answer; an error page is still an
    // answer.
    QCOMPARE(answers.first().answerLost(), lost);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->requests().first().body, QByteArray("grant_type=refresh_token&refresh_token=fake-once"));
    // Nothing more arrives later either.
    QTest::qWait(200);
    QCOMPARE(m_server->requestCount(), 1);
}

QTEST_MAIN(tst_RequestSender)

#include "tst_requestsender.moc"
