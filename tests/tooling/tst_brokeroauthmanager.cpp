#include "tooling/brokeroauthmanager.h"
#include "tests/support/standinserver.h"

#include <QDesktopServices>
#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>

using tooling::BrokerOAuthManager;

namespace {

const QByteArray kStartPath = "/v1/broker/v1/auth/start";
const QByteArray kPollPrefix = "/v1/broker/v1/auth/poll/";

QByteArray pollPath(const QByteArray &id)
{
    return kPollPrefix + id;
}

// All token values are obviously fake.
QJsonObject tokenReply(const QString &tag)
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("complete")},
                       {QStringLiteral("access_token"), tag + QStringLiteral("-fake-access")},
                       {QStringLiteral("refresh_token"), tag + QStringLiteral("-fake-refresh")},
                       {QStringLiteral("expires_at"), QStringLiteral("2031-05-06T07:08:09Z")},
                       {QStringLiteral("realmId"), tag + QStringLiteral("-realm")},
                       {QStringLiteral("endpoint"), QStringLiteral("https://api.example/") + tag}};
}

QJsonObject startReply(const QString &pollUrl, const QString &authUrl = QStringLiteral("http://auth.example/consent?state=s1"))
{
    return QJsonObject{{QStringLiteral("auth_url"), authUrl}, {QStringLiteral("poll_url"), pollUrl}};
}

QJsonObject pending()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")}};
}

} // namespace

/* Stands in for the desktop browser: records each page it was asked to open. */
class BrowserStub : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> opened;

public Q_SLOTS:
    void open(const QUrl &url) { opened.append(url); }
};

/* Every signal of one manager, in the order they came. */
class FlowRecorder : public QObject
{
    Q_OBJECT

public:
    explicit FlowRecorder(BrokerOAuthManager *manager)
    {
        connect(manager, &BrokerOAuthManager::statusUpdate, this,
                [this](const QString &message) { events.append(QStringLiteral("status: ") + message); });
        connect(manager, &BrokerOAuthManager::oauthError, this, [this](const QString &message) {
            events.append(QStringLiteral("error: ") + message);
            ++errors;
        });
        connect(manager, &BrokerOAuthManager::oauthSuccess, this,
                [this](const QString &client, const QString &access, const QString &refresh,
                       const QString &expires, const QString &realm, const QString &endpoint) {
                    events.append(QStringLiteral("success: ") + client);
                    successes.append(QStringList{client, access, refresh, expires, realm, endpoint});
                });
    }

    int ended() const { return errors + int(successes.size()); }
    QString last() const { return events.isEmpty() ? QString() : events.last(); }

    QStringList events;
    QList<QStringList> successes;
    int errors = 0;
};

class tst_BrokerOAuthManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void successfulFlowReportsEachStepInOrder();
    void failures_data();
    void failures();
    void timesOutAfterMaxPollsAndIgnoresLateReplies();
    void lateRepliesAfterSuccessAreIgnored();
    void secondStartDropsRepliesOfReplacedPollingFlow();
    void secondStartDropsStartReplyOfReplacedFlow();
    void pollIdStaysOnePathSegment_data();
    void pollIdStaysOnePathSegment();

private:
    std::unique_ptr<BrokerOAuthManager> makeManager(const QString &brokerUrl = QString());

    std::unique_ptr<StandInServer> m_server;
    std::unique_ptr<BrowserStub> m_browser;
};

void tst_BrokerOAuthManager::init()
{
    m_server = std::make_unique<StandInServer>();
    QVERIFY(m_server->start());
    m_browser = std::make_unique<BrowserStub>();
    QDesktopServices::setUrlHandler(QStringLiteral("http"), m_browser.get(), "open");
}

void tst_BrokerOAuthManager::cleanup()
{
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    m_browser.reset();
    m_server.reset();
}

std::unique_ptr<BrokerOAuthManager> tst_BrokerOAuthManager::makeManager(const QString &brokerUrl)
{
    auto manager = std::make_unique<BrokerOAuthManager>(
        QStringLiteral("qbo"), brokerUrl.isEmpty() ? m_server->baseUrl() + QStringLiteral("/v1/broker") : brokerUrl);
    manager->setPollInterval(5);
    return manager;
}

void tst_BrokerOAuthManager::successfulFlowReportsEachStepInOrder()
{
    auto manager = makeManager();
    QCOMPARE(BrokerOAuthManager(QStringLiteral("qbo"), QString()).pollInterval(), 1000);
    FlowRecorder recorder(manager.get());

    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply(
        QStringLiteral("https://elsewhere.example/api/poll/abc123/"))));
    m_server->enqueue(pollPath("abc123"), StandInServer::Reply::raw(404, "not yet"));
    m_server->enqueue(pollPath("abc123"), StandInServer::Reply::json(200, pending()));
    QJsonObject final = tokenReply(QStringLiteral("one"));
    // Token members at any depth, in either spelling, are masked.
    final.insert(QStringLiteral("id_token"), QStringLiteral("fake-id-CCC"));
    final.insert(QStringLiteral("meta"),
                 QJsonObject{{QStringLiteral("session_token"), QStringLiteral("fake-session-DDD")},
                             {QStringLiteral("list"), QJsonArray{QJsonObject{
                                                          {QStringLiteral("bearerToken"), QStringLiteral("fake-bearer-EEE")},
                                                          {QStringLiteral("kind"), QStringLiteral("visible-kind")}}}}});
    m_server->setStanding(pollPath("abc123"), StandInServer::Reply::json(200, final));

    QVERIFY(manager->startOAuthFlow(QStringLiteral("Acme Ltd")));
    QCOMPARE(recorder.events, QStringList{QStringLiteral("status: Contacting OAuth broker...")});
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);

    QCOMPARE(recorder.events.size(), 6);
    QCOMPARE(recorder.events.at(0), QStringLiteral("status: Contacting OAuth broker..."));
    QCOMPARE(recorder.events.at(1), QStringLiteral("status: Opening browser for authorization..."));
    QCOMPARE(recorder.events.at(2), QStringLiteral("status: Waiting for authorization (check your browser)..."));
    QVERIFY(recorder.events.at(3).startsWith(QStringLiteral("status: Broker response: {")));
    QCOMPARE(recorder.events.at(4), QStringLiteral("status: Authorization successful!"));
    QCOMPARE(recorder.events.at(5), QStringLiteral("success: Acme Ltd"));

    const QString response = recorder.events.at(3);
    for (const char *secret : {"one-fake-access", "one-fake-refresh", "fake-id-CCC", "fake-session-DDD", "fake-bearer-EEE"})
        QVERIFY2(!response.contains(QLatin1String(secret)), secret);
    QVERIFY(response.contains(QLatin1String("\"access_token\":\"***\"")));
    QVERIFY(response.contains(QLatin1String("\"bearerToken\":\"***\"")));
    QVERIFY(response.contains(QLatin1String("one-realm")));
    QVERIFY(response.contains(QLatin1String("visible-kind")));

    QCOMPARE(recorder.successes.size(), 1);
    const QStringList expected{QStringLiteral("Acme Ltd"), QStringLiteral("one-fake-access"),
                               QStringLiteral("one-fake-refresh"), QStringLiteral("2031-05-06T07:08:09Z"),
                               QStringLiteral("one-realm"), QStringLiteral("https://api.example/one")};
    QVERIFY(recorder.successes.first() == expected);

    const StandInServer::Request start = m_server->requests(kStartPath).value(0);
    QCOMPARE(start.method, QByteArray("POST"));
    QCOMPARE(start.header("Content-Type"), QByteArray("application/json"));
    QCOMPARE(start.json(), (QJsonObject{{QStringLiteral("provider"), QStringLiteral("qbo")},
                                        {QStringLiteral("profile"), QStringLiteral("Acme Ltd")}}));
    QVERIFY(start.body.contains('\n'));   // indented JSON text

    QCOMPARE(m_browser->opened, QList<QUrl>{QUrl(QStringLiteral("http://auth.example/consent?state=s1"))});
    // Polls go to the broker, never to the host named in poll_url.
    const QList<StandInServer::Request> polls = m_server->requests(pollPath("abc123"));
    QVERIFY(polls.size() >= 3);
    QCOMPARE(polls.first().method, QByteArray("GET"));
    QVERIFY(polls.first().body.isEmpty());
}

void tst_BrokerOAuthManager::failures_data()
{
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<StandInServer::Reply>("start");
    QTest::addColumn<StandInServer::Reply>("poll");
    QTest::addColumn<QString>("error");

    const auto json = [](const QJsonObject &object) { return StandInServer::Reply::json(200, object); };
    const StandInServer::Reply okStart = json(startReply(QStringLiteral("https://b.example/poll/id1")));
    const StandInServer::Reply none;

    QTest::addRow("broker unreachable") << true << none << none << QStringLiteral("Failed to start OAuth: *");
    QTest::addRow("start HTTP error") << false << StandInServer::Reply::raw(500, "boom") << none
                                      << QStringLiteral("Failed to start OAuth: *");
    QTest::addRow("start not JSON") << false << StandInServer::Reply::raw(200, "<html>") << none
                                    << QStringLiteral("Invalid response from broker");
    QTest::addRow("start JSON array") << false << StandInServer::Reply::raw(200, "[1,2]", "application/json") << none
                                      << QStringLiteral("Invalid response from broker");
    QTest::addRow("no auth_url") << false
                                 << json(QJsonObject{{QStringLiteral("poll_url"), QStringLiteral("https://b.example/p/1")}})
                                 << none << QStringLiteral("Broker did not return auth URL or poll URL");
    QTest::addRow("empty poll_url") << false << json(startReply(QString())) << none
                                    << QStringLiteral("Broker did not return auth URL or poll URL");
    QTest::addRow("poll_url without path") << false << json(startReply(QStringLiteral("https://b.example"))) << none
                                           << QStringLiteral("Invalid poll URL format");
    QTest::addRow("poll_url path only slash") << false << json(startReply(QStringLiteral("https://b.example/")))
                                              << none << QStringLiteral("Invalid poll URL format");
    QTest::addRow("poll_url ending in dot-dot") << false << json(startReply(QStringLiteral("https://b.example/poll/%2e%2e/")))
                                                << none << QStringLiteral("Invalid poll URL format");
    // Only "http" has a handler here; the offscreen platform opens nothing else.
    QTest::addRow("browser refuses") << false
                                     << json(startReply(QStringLiteral("https://b.example/poll/id1"),
                                                        QStringLiteral("https://consent.example/authorize?state=s2")))
                                     << none
                                     << QStringLiteral("Failed to open browser. Please navigate to: https://consent.example/authorize?state=s2");
    QTest::addRow("auth_url not a web page") << false
                                             << json(startReply(QStringLiteral("https://b.example/poll/id1"),
                                                                QStringLiteral("file:///etc/passwd")))
                                             << none
                                             << QStringLiteral("Broker returned an authorization URL that is not a web page: file:///etc/passwd");
    QTest::addRow("poll not JSON") << false << okStart << StandInServer::Reply::raw(200, "not json")
                                   << QStringLiteral("Invalid token response from broker");
    QTest::addRow("poll HTTP error") << false << okStart << StandInServer::Reply::raw(500, "down")
                                     << QStringLiteral("Polling failed: *");
    QTest::addRow("final without tokens") << false << okStart
                                          << json(QJsonObject{{QStringLiteral("status"), QStringLiteral("denied")}})
                                          << QStringLiteral("Broker returned incomplete token data. access_token present: NO, refresh_token present: NO");
    QTest::addRow("final without refresh token") << false << okStart
                                                 << json(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("fake-a")}})
                                                 << QStringLiteral("Broker returned incomplete token data. access_token present: YES, refresh_token present: NO");
    QTest::addRow("final without access token") << false << okStart
                                                << json(QJsonObject{{QStringLiteral("refresh_token"), QStringLiteral("fake-r")},
                                                                    {QStringLiteral("access_token"), 42}})
                                                << QStringLiteral("Broker returned incomplete token data. access_token present: NO, refresh_token present: YES");
}

void tst_BrokerOAuthManager::failures()
{
    QFETCH(bool, unreachable);
    QFETCH(StandInServer::Reply, start);
    QFETCH(StandInServer::Reply, poll);
    QFETCH(QString, error);

    QString brokerUrl;
    if (unreachable) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        brokerUrl = QStringLiteral("http://127.0.0.1:%1/v1/broker").arg(closed.serverPort());
        closed.close();
    }
    auto manager = makeManager(brokerUrl);
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);
    m_server->enqueue(kStartPath, start);
    m_server->setStanding(pollPath("id1"), poll);

    QVERIFY(manager->startOAuthFlow(QStringLiteral("Acme")));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    // Polls still in flight when the flow failed are answered but change nothing.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount() + (unreachable ? 1 : 0), 10000);

    QCOMPARE(recorder.errors, 1);
    QVERIFY(recorder.successes.isEmpty());
    const QString last = recorder.last();
    if (error.endsWith(QLatin1Char('*'))) {
        QVERIFY2(last.startsWith(QStringLiteral("error: ") + error.chopped(1)), qPrintable(last));
        QVERIFY(last.size() > error.size() + 7);
    } else {
        QCOMPARE(last, QStringLiteral("error: ") + error);
    }
    if (qstrcmp(QTest::currentDataTag(), "browser refuses") == 0
        || qstrcmp(QTest::currentDataTag(), "auth_url not a web page") == 0) {
        QVERIFY(m_browser->opened.isEmpty());
        QCOMPARE(m_server->requests(pollPath("id1")).size(), 0);
    }
}

void tst_BrokerOAuthManager::timesOutAfterMaxPollsAndIgnoresLateReplies()
{
    auto manager = makeManager();
    manager->setPollInterval(1);
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);

    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/slow"))));
    int polls = 0;
    m_server->setFallback([&polls](const StandInServer::Request &) {
        ++polls;
        // The last poll's answer carries tokens but only arrives after the flow gave up.
        if (polls == BrokerOAuthManager::maxPollAttempts) {
            StandInServer::Reply late = StandInServer::Reply::json(200, tokenReply(QStringLiteral("late")));
            late.delayMs = 300;
            return late;
        }
        return StandInServer::Reply::raw(404, "not yet");
    });

    manager->startOAuthFlow(QStringLiteral("Acme"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 60000);
    QCOMPARE(recorder.last(), QStringLiteral("error: Authorization timeout. Please try again."));
    // Every reply the manager asked for has been answered and handled.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount(), 10000);

    QCOMPARE(polls, BrokerOAuthManager::maxPollAttempts);
    QCOMPARE(recorder.errors, 1);
    QVERIFY(recorder.successes.isEmpty());
}

void tst_BrokerOAuthManager::lateRepliesAfterSuccessAreIgnored()
{
    auto manager = makeManager();
    manager->setPollInterval(20);
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);

    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/p2"))));
    StandInServer::Reply slow = StandInServer::Reply::json(200, tokenReply(QStringLiteral("slow")));
    slow.delayMs = 300;
    m_server->enqueue(pollPath("p2"), slow);
    m_server->enqueue(pollPath("p2"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("fast"))));

    manager->startOAuthFlow(QStringLiteral("Acme"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    // Every reply the manager asked for has been answered and handled.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount(), 10000);

    QCOMPARE(recorder.successes.size(), 1);
    QVERIFY(recorder.successes.first().at(1) == QStringLiteral("fast-fake-access"));
    QCOMPARE(recorder.errors, 0);
    QVERIFY(m_server->requests(pollPath("p2")).size() >= 2);
}

void tst_BrokerOAuthManager::secondStartDropsRepliesOfReplacedPollingFlow()
{
    auto manager = makeManager();
    manager->setPollInterval(10);
    FlowRecorder recorder(manager.get());

    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/old-id"))));
    StandInServer::Reply secondStart = StandInServer::Reply::json(
        200, startReply(QStringLiteral("https://b.example/poll/new-id"), QStringLiteral("http://auth.example/second")));
    secondStart.delayMs = 200;
    m_server->enqueue(kStartPath, secondStart);
    m_server->setStanding(pollPath("old-id"), StandInServer::Reply::json(200, pending()));
    m_server->setStanding(pollPath("new-id"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("new"))));

    manager->startOAuthFlow(QStringLiteral("Alpha"));
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(pollPath("old-id")).isEmpty(), 10000);
    manager->startOAuthFlow(QStringLiteral("Beta"));
    // From now on the replaced flow's polls are answered with its tokens.
    m_server->setStanding(pollPath("old-id"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("old"))));
    const qsizetype oldPollsBefore = m_server->requests(pollPath("old-id")).size();
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);

    QVERIFY(m_server->requests(pollPath("old-id")).size() > oldPollsBefore);
    QCOMPARE(recorder.errors, 0);
    QCOMPARE(recorder.successes.size(), 1);
    QCOMPARE(recorder.successes.first().at(0), QStringLiteral("Beta"));
    QVERIFY(recorder.successes.first().at(1) == QStringLiteral("new-fake-access"));
    QCOMPARE(m_browser->opened.size(), 2);
}

void tst_BrokerOAuthManager::secondStartDropsStartReplyOfReplacedFlow()
{
    auto manager = makeManager();
    FlowRecorder recorder(manager.get());
    QStringList finishedPaths;
    connect(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished, this,
            [&finishedPaths](QNetworkReply *reply) { finishedPaths.append(reply->url().path()); });

    StandInServer::Reply firstStart = StandInServer::Reply::json(
        200, startReply(QStringLiteral("https://b.example/poll/first"), QStringLiteral("http://auth.example/first")));
    firstStart.delayMs = 300;
    m_server->enqueue(kStartPath, firstStart);
    m_server->enqueue(kStartPath, StandInServer::Reply::json(
        200, startReply(QStringLiteral("https://b.example/poll/second"), QStringLiteral("http://auth.example/second"))));
    m_server->setStanding(pollPath("first"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("first"))));
    m_server->setStanding(pollPath("second"), StandInServer::Reply::json(200, pending()));

    manager->startOAuthFlow(QStringLiteral("Alpha"));
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kStartPath).size(), 1, 10000);
    manager->startOAuthFlow(QStringLiteral("Beta"));
    // Wait for the first start's late answer; the second flow keeps polling meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(finishedPaths.count(QStringLiteral("/v1/broker/v1/auth/start")) == 2
                                 && m_server->requests(pollPath("second")).size() >= 2,
                             10000);

    QCOMPARE(recorder.ended(), 0);
    QCOMPARE(m_browser->opened, QList<QUrl>{QUrl(QStringLiteral("http://auth.example/second"))});
    QVERIFY(m_server->requests(pollPath("first")).isEmpty());
}

void tst_BrokerOAuthManager::pollIdStaysOnePathSegment_data()
{
    QTest::addColumn<QString>("pollUrl");
    QTest::addColumn<QByteArray>("target");

    QTest::addRow("plain") << QStringLiteral("https://b.example/poll/abc") << pollPath("abc");
    QTest::addRow("trailing slash") << QStringLiteral("https://b.example/poll/abc//") << pollPath("abc");
    QTest::addRow("query and fragment of poll_url ignored") << QStringLiteral("https://b.example/poll/abc?x=1#f")
                                                            << pollPath("abc");
    QTest::addRow("question mark and hash") << QStringLiteral("https://b.example/poll/a%3Fb%23c") << pollPath("a%3Fb%23c");
    QTest::addRow("encoded slash decodes to a separator") << QStringLiteral("https://b.example/poll/x%2Fy") << pollPath("y");
    QTest::addRow("percent and space") << QStringLiteral("https://b.example/poll/a%2520b%20c") << pollPath("a%2520b%20c");
    QTest::addRow("dot-dot inside a segment") << QStringLiteral("https://b.example/poll/..x") << pollPath("..x");
}

void tst_BrokerOAuthManager::pollIdStaysOnePathSegment()
{
    QFETCH(QString, pollUrl);
    QFETCH(QByteArray, target);

    auto manager = makeManager();
    FlowRecorder recorder(manager.get());
    m_server->enqueue(kStartPath, StandInServer::Reply::json(200, startReply(pollUrl)));
    m_server->setFallback([](const StandInServer::Request &) {
        return StandInServer::Reply::json(200, tokenReply(QStringLiteral("seg")));
    });

    manager->startOAuthFlow(QStringLiteral("Acme"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    QCOMPARE(recorder.successes.size(), 1);
    const QList<StandInServer::Request> requests = m_server->requests();
    QVERIFY(requests.size() >= 2);
    QCOMPARE(requests.at(1).target, target);
}

QTEST_MAIN(tst_BrokerOAuthManager)

#include "tst_brokeroauthmanager.moc"
