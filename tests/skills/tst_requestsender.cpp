/*
 * Tests RequestSender against a local StandInServer that is started fresh for each test and
 * stopped after it. Answers reach the lambdas passed to get() and postOnce() and are collected
 * into lists, while QTRY macros spin the event loop until they arrive. The tests check what one
 * answer holds for each reply shape, that a destroyed context object receives nothing, and that
 * postOnce reaches the server exactly once, even when the connection closes before any reply.
 */
#include "skills/requestsender.h"
#include "tests/support/standinserver.h"

#include <QNetworkRequest>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using skills::RequestSender;

// Lets StandInServer::Reply be used as a data column and fetched with QFETCH.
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
    QTest::newRow("no answer in time") << StandInServer::Reply::silent() << standard << 0 << QByteArray()
                                       << QStringLiteral("The server did not answer within 300 ms");
    // A 4096-byte body against a 2048-byte limit; 2048 / 1024 gives the 2 KiB in the message.
    QTest::newRow("body over the limit") << StandInServer::Reply::raw(200, QByteArray(4096, 'x')) << qint64(2048)
                                         << 0 << QByteArray()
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
    // A 10 s wait covers the 300 ms timeout with room to spare on a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(answers.size(), 1, 10000);

    const RequestSender::Answer &answer = answers.first();
    QCOMPARE(answer.httpStatus, status);
    QCOMPARE(answer.body, body);
    QCOMPARE(answer.failed(), !error.isEmpty());
    if (error == QLatin1String("*"))
        QVERIFY(!answer.error.isEmpty());
    else
        QCOMPARE(answer.error, error);
    // Only the rows with status 0, the timeout and the over-limit bodies, count as stopped.
    QCOMPARE(answer.stopped, status == 0);
    // The reply itself is gone once the answer was handed out, and said nothing more.
    QTRY_VERIFY(sender.findChildren<QNetworkReply *>().isEmpty());
    QCOMPARE(answers.size(), 1);
}

void tst_RequestSender::goneContextHearsNothing()
{
    m_server->enqueue("/slow", [] {
        StandInServer::Reply reply = StandInServer::Reply::raw(200, "late");
        // The 200 ms delay keeps the reply pending while the context object is destroyed.
        reply.delayMs = 200;
        return reply;
    }());
    RequestSender sender;
    int calls = 0;
    auto context = std::make_unique<QObject>();
    sender.get(QNetworkRequest(QUrl(m_server->baseUrl() + QStringLiteral("/slow"))), context.get(),
               [&calls](const RequestSender::Answer &) { ++calls; });
    // Waits until the server has the request, so the context is destroyed while the request is in
    // flight.
    QTRY_COMPARE(m_server->requestCount(), 1);
    context.reset();
    // The reply finishing and being removed shows the request has ended; only after that does a
    // zero call count mean nothing was delivered.
    QTRY_VERIFY_WITH_TIMEOUT(sender.findChildren<QNetworkReply *>().isEmpty(), 10000);
    QCOMPARE(calls, 0);
}

void tst_RequestSender::sendOnceNeverRepeatsARequest_data()
{
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("lost");

    StandInServer::Reply dropped;
    // A reply that closes the connection without sending any answer.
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

    // A standing reply serves every request to /token, so any repeat would reach the server and be
    // counted.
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
    // Only the dropped connection counts as a lost answer; an error page is still an answer.
    QCOMPARE(answers.first().answerLost(), lost);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->requests().first().body, QByteArray("grant_type=refresh_token&refresh_token=fake-once"));
    // Nothing more arrives later either.
    QTest::qWait(200);
    QCOMPARE(m_server->requestCount(), 1);
}

QTEST_MAIN(tst_RequestSender)

#include "tst_requestsender.moc"
