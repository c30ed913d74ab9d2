/*
 * Drives BrokerOAuthManager against a local StandInServer that plays the broker and a BrowserStub
 * that records the pages it opens, checking the manager's signals, its requests and the tokens it
 * hands out. A sign-in POSTs to the start path, opens the returned authorization page, then polls
 * the broker's own poll path under the id taken from poll_url until a token reply, an error, a
 * cancel or the poll limit ends the flow. FlowRecorder turns each signal into one line of text, so
 * whole sequences can be compared. Other tests cover failure messages, consent addresses, browsers
 * that do not open, cancelling, one-at-a-time polling with a timeout, replies from replaced flows,
 * and how the poll id is extracted.
 */
#include "skills/renewal/signinreplyparser.h"
#include "tooling/brokeroauthmanager.h"
#include "skills/net/requestsender.h"
#include "tests/support/browserstub.h"
#include "tests/support/standinserver.h"

#include <QHostAddress>
#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>
#include <QTimer>

#include <memory>

using tooling::BrokerOAuthManager;

namespace {

// Paths as the server sees them: makeManager's broker URL ends in /v1/broker, and the manager
// appends /v1/auth/start and /v1/auth/poll/ to it.
const QByteArray kStartPath = "/v1/broker/v1/auth/start";
// Polls go to this prefix followed by the id taken from poll_url, whatever host poll_url names.
const QByteArray kPollPrefix = "/v1/broker/v1/auth/poll/";

QByteArray pollPath(const QByteArray &id)
{
    // The id is appended as given, so callers pass it already percent-encoded, as the server will
    // record it.
    return kPollPrefix + id;
}

// All token values are obviously fake.
QJsonObject tokenReply(const QString &tag)
{
    // The tag goes into every token, the realm and the endpoint, so a test can tell which flow's
    // reply was handed out.
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("complete")},
                       {QStringLiteral("access_token"), tag + QStringLiteral("-fake-access")},
                       {QStringLiteral("refresh_token"), tag + QStringLiteral("-fake-refresh")},
                       {QStringLiteral("expires_at"), QStringLiteral("2031-05-06T07:08:09Z")},
                       {QStringLiteral("realmId"), tag + QStringLiteral("-realm")},
                       {QStringLiteral("endpoint"), QStringLiteral("https://api.example/") + tag}};
}

QJsonObject startReply(const QString &pollUrl,
                       const QString &authUrl = QStringLiteral("http://127.0.0.1:9/consent?state=s1"))
{
    // The default authorization page is plain http on a loopback address, which the consent checks
    // accept.
    return QJsonObject{{QStringLiteral("auth_url"), authUrl}, {QStringLiteral("poll_url"), pollUrl}};
}

QJsonObject pending()
{
    // A reply the manager treats as not yet done, so it schedules another poll.
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("pending")}};
}

} // namespace

/* Every signal of one manager, in the order they came. */
class FlowRecorder : public QObject
{
    Q_OBJECT

public:
    // Connects to all seven of the manager's signals; events gets one prefixed line per signal,
    // and successes gets the six strings of each oauthSuccess.
    explicit FlowRecorder(BrokerOAuthManager *manager)
    {
        connect(manager, &BrokerOAuthManager::statusUpdate, this,
                [this](const QString &message) { events.append(QStringLiteral("status: ") + message); });
        connect(manager, &BrokerOAuthManager::oauthError, this, [this](const QString &message) {
            events.append(QStringLiteral("error: ") + message);
            ++errors;
        });
        connect(manager, &BrokerOAuthManager::signInStarted, this,
                [this](const QString &client) { events.append(QStringLiteral("started: ") + client); });
        connect(manager, &BrokerOAuthManager::signInEnded, this, [this] { events.append(QStringLiteral("ended")); });
        connect(manager, &BrokerOAuthManager::signInLinkReady, this,
                [this](const QString &client, const QUrl &url, bool opened) {
                    events.append(QStringLiteral("link: %1 %2 %3")
                                      .arg(client, url.toString(),
                                           opened ? QStringLiteral("opened") : QStringLiteral("not opened")));
                });
        connect(manager, &BrokerOAuthManager::signInCancelled, this, [this](const QString &client) {
            events.append(QStringLiteral("cancelled: ") + client);
            ++cancels;
        });
        connect(manager, &BrokerOAuthManager::oauthSuccess, this,
                [this](const QString &client, const QString &access, const QString &refresh, const QString &expires,
                       const QString &realm, const QString &endpoint) {
                    events.append(QStringLiteral("success: ") + client);
                    successes.append(QStringList{client, access, refresh, expires, realm, endpoint});
                });
    }

    // Counts a flow as ended only on an error or a success; a cancel is not counted, so a
    // cancelled flow leaves this at 0.
    int ended() const { return errors + int(successes.size()); }
    QString last() const { return events.isEmpty() ? QString() : events.last(); }

    QStringList events;
    QList<QStringList> successes;
    int errors = 0;
    int cancels = 0;
};

class tst_BrokerOAuthManager : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Runs before each test row, so queued replies and recorded requests never carry over from one
    // row to the next.
    void init();
    void cleanup();

    void successfulFlowReportsEachStepInOrder();
    void failures_data();
    void failures();
    void consentPageAddress_data();
    void consentPageAddress();
    void browserThatDoesNotOpenLeavesTheLinkAndKeepsPolling_data();
    void browserThatDoesNotOpenLeavesTheLinkAndKeepsPolling();
    void cancelEndsTheWaitingFlow_data();
    void cancelEndsTheWaitingFlow();
    void pollsOneAtATimeAndTimesOutAfterMaxPolls();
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
    // The server must be listening before makeManager builds the broker URL from its baseUrl.
    QVERIFY(m_server->start());
    m_browser = std::make_unique<BrowserStub>();
}

void tst_BrokerOAuthManager::cleanup()
{
    m_browser.reset();
    m_server.reset();
}

std::unique_ptr<BrokerOAuthManager> tst_BrokerOAuthManager::makeManager(const QString &brokerUrl)
{
    // An empty brokerUrl means the local server's base plus /v1/broker; the 5 ms poll interval
    // keeps the polling tests fast.
    auto manager = std::make_unique<BrokerOAuthManager>(
        QStringLiteral("qbo"), brokerUrl.isEmpty() ? m_server->baseUrl() + QStringLiteral("/v1/broker") : brokerUrl);
    manager->setPollInterval(5);
    return manager;
}

// Follows one sign-in from start to success and checks the signal order, the masking of tokens in
// the logged response, the form of the start request and where the polls go.
void tst_BrokerOAuthManager::successfulFlowReportsEachStepInOrder()
{
    auto manager = makeManager();
    // A manager with default settings polls every 1000 ms and allows each request 30000 ms; these
    // temporaries need no broker URL.
    QCOMPARE(BrokerOAuthManager(QStringLiteral("qbo"), QString()).pollInterval(), 1000);
    QCOMPARE(BrokerOAuthManager(QStringLiteral("qbo"), QString()).requestTimeout(), 30000);
    FlowRecorder recorder(manager.get());

    // poll_url names another host and ends in a slash, yet the polls below reach this server under
    // abc123, the last non-empty segment.
    m_server->enqueue(
        kStartPath,
        StandInServer::Reply::json(200, startReply(QStringLiteral("https://elsewhere.example/api/poll/abc123/"))));
    // A 404 and a pending reply both keep the flow polling, so at least three polls are made
    // before the token reply.
    m_server->enqueue(pollPath("abc123"), StandInServer::Reply::raw(404, "not yet"));
    m_server->enqueue(pollPath("abc123"), StandInServer::Reply::json(200, pending()));
    QJsonObject final = tokenReply(QStringLiteral("one"));
    // Token members at any depth, in either spelling, are masked.
    final.insert(QStringLiteral("id_token"), QStringLiteral("fake-id-CCC"));
    final.insert(QStringLiteral("meta"),
                 QJsonObject{{QStringLiteral("session_token"), QStringLiteral("fake-session-DDD")},
                             {QStringLiteral("list"),
                              QJsonArray{QJsonObject{{QStringLiteral("bearerToken"), QStringLiteral("fake-bearer-EEE")},
                                                     {QStringLiteral("kind"), QStringLiteral("visible-kind")}}}}});
    // Once the two queued replies are used, the standing token reply answers each further poll.
    m_server->setStanding(pollPath("abc123"), StandInServer::Reply::json(200, final));

    QVERIFY(!manager->isRunning());
    // startOAuthFlow emits started and the first status before any reply arrives, so exactly two
    // events exist right after it returns.
    QVERIFY(manager->startOAuthFlow(QStringLiteral("Acme Ltd")));
    QVERIFY(manager->isRunning());
    QCOMPARE(recorder.events,
             (QStringList{QStringLiteral("started: Acme Ltd"), QStringLiteral("status: Contacting OAuth broker...")}));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    QVERIFY(!manager->isRunning());

    // Nine events: started, contacting, opening, link, waiting, ended, broker response, successful
    // and success; signInEnded comes before the response is logged.
    QCOMPARE(recorder.events.size(), 9);
    QCOMPARE(recorder.events.mid(2, 3),
             (QStringList{QStringLiteral("status: Opening browser for authorization..."),
                          QStringLiteral("link: Acme Ltd http://127.0.0.1:9/consent?state=s1 opened"),
                          QStringLiteral("status: Waiting for authorization (check your browser)...")}));
    QCOMPARE(recorder.events.at(5), QStringLiteral("ended"));
    QVERIFY(recorder.events.at(6).startsWith(QStringLiteral("status: Broker response: {")));
    QCOMPARE(recorder.events.at(7), QStringLiteral("status: Authorization successful!"));
    QCOMPARE(recorder.events.at(8), QStringLiteral("success: Acme Ltd"));

    // Masked values appear as *** in compact JSON; realm and kind are not token keys and must stay
    // readable, so masking goes by key name.
    const QString response = recorder.events.at(6);
    for (const char *secret :
         {"one-fake-access", "one-fake-refresh", "fake-id-CCC", "fake-session-DDD", "fake-bearer-EEE"})
        QVERIFY2(!response.contains(QLatin1String(secret)), secret);
    QVERIFY(response.contains(QLatin1String("\"access_token\":\"***\"")));
    QVERIFY(response.contains(QLatin1String("\"bearerToken\":\"***\"")));
    QVERIFY(response.contains(QLatin1String("one-realm")));
    QVERIFY(response.contains(QLatin1String("visible-kind")));

    QCOMPARE(recorder.successes.size(), 1);
    // The six strings are the client name, then the access token, refresh token, expiry, realm and
    // endpoint from the final reply, unmasked.
    const QStringList expected{QStringLiteral("Acme Ltd"),         QStringLiteral("one-fake-access"),
                               QStringLiteral("one-fake-refresh"), QStringLiteral("2031-05-06T07:08:09Z"),
                               QStringLiteral("one-realm"),        QStringLiteral("https://api.example/one")};
    QVERIFY(recorder.successes.first() == expected);

    // value(0) gives a default Request when none was recorded, so the checks below fail instead of
    // crashing.
    const StandInServer::Request start = m_server->requests(kStartPath).value(0);
    QCOMPARE(start.method, QByteArray("POST"));
    QCOMPARE(start.header("Content-Type"), QByteArray("application/json"));
    // The start body names the provider given to the manager and the client name as profile.
    QCOMPARE(start.json(),
             (QJsonObject{{QStringLiteral("provider"), QStringLiteral("qbo")},
                          {QStringLiteral("profile"), QStringLiteral("Acme Ltd")}}));
    QVERIFY(start.body.contains('\n')); // indented JSON text

    // Exactly one page was opened: the auth_url from the start reply.
    QCOMPARE(m_browser->opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9/consent?state=s1"))});
    // Polls go to the broker, never to the host named in poll_url.
    const QList<StandInServer::Request> polls = m_server->requests(pollPath("abc123"));
    QVERIFY(polls.size() >= 3);
    // Polls are GET requests with an empty body.
    QCOMPARE(polls.first().method, QByteArray("GET"));
    QVERIFY(polls.first().body.isEmpty());
}

void tst_BrokerOAuthManager::failures_data()
{
    // Each row sets the start reply, the poll reply or an unreachable broker, and the error text
    // the flow must end with; a trailing * accepts any detail after the prefix.
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<StandInServer::Reply>("start");
    QTest::addColumn<StandInServer::Reply>("poll");
    QTest::addColumn<QString>("error");

    const auto json = [](const QJsonObject &object) { return StandInServer::Reply::json(200, object); };
    const StandInServer::Reply okStart = json(startReply(QStringLiteral("https://b.example/poll/id1")));
    // Used where the flow must fail before that request is sent.
    const StandInServer::Reply none;

    QTest::addRow("broker unreachable") << true << none << none << QStringLiteral("Failed to start OAuth: *");
    QTest::addRow("start HTTP error") << false << StandInServer::Reply::raw(500, "boom") << none
                                      << QStringLiteral("Failed to start OAuth: *");
    QTest::addRow("start not JSON") << false << StandInServer::Reply::raw(200, "<html>") << none
                                    << QStringLiteral("Invalid response from broker");
    QTest::addRow("start JSON array") << false << StandInServer::Reply::raw(200, "[1,2]", "application/json") << none
                                      << QStringLiteral("Invalid response from broker");
    QTest::addRow("no auth_url") << false
                                 << json(QJsonObject{
                                        {QStringLiteral("poll_url"), QStringLiteral("https://b.example/p/1")}})
                                 << none << QStringLiteral("Broker did not return auth URL or poll URL");
    // An empty poll_url counts as missing and gets the same message as a missing auth_url.
    QTest::addRow("empty poll_url") << false << json(startReply(QString())) << none
                                    << QStringLiteral("Broker did not return auth URL or poll URL");
    // The last path segment must be non-empty and must not be dot-dot; with no path, only a slash,
    // or an encoded dot-dot, the flow ends before polling.
    QTest::addRow("poll_url without path") << false << json(startReply(QStringLiteral("https://b.example"))) << none
                                           << QStringLiteral("Invalid poll URL format");
    QTest::addRow("poll_url path only slash") << false << json(startReply(QStringLiteral("https://b.example/"))) << none
                                              << QStringLiteral("Invalid poll URL format");
    QTest::addRow("poll_url ending in dot-dot")
        << false << json(startReply(QStringLiteral("https://b.example/poll/%2e%2e/"))) << none
        << QStringLiteral("Invalid poll URL format");
    // Refused before the browser is asked and before any poll; failures() checks both for this row
    // and the next.
    QTest::addRow("auth_url not a web page")
        << false << json(startReply(QStringLiteral("https://b.example/poll/id1"), QStringLiteral("file:///etc/passwd")))
        << none << QStringLiteral("Broker returned an authorization URL that is not a web page: file:///etc/passwd");
    QTest::addRow("auth_url plain http elsewhere")
        << false
        << json(startReply(QStringLiteral("https://b.example/poll/id1"),
                           QStringLiteral("http://consent.example/authorize")))
        << none
        << QStringLiteral(
               "Broker returned an authorization URL that is not encrypted (https): http://consent.example/authorize");
    // failures() gives each request 500 ms.
    const QByteArray oversized(int(skills::RequestSender::defaultReplyLimit) + 1, 'x');
    // A silent reply never answers, so the 500 ms request timeout ends the flow; the oversized
    // body is one byte over RequestSender::defaultReplyLimit and is refused unread.
    QTest::addRow("start never answered")
        << false << StandInServer::Reply::silent() << none
        << QStringLiteral("Failed to start OAuth: The server did not answer within 500 ms");
    QTest::addRow("start reply too large")
        << false << StandInServer::Reply::raw(200, oversized) << none
        << QStringLiteral("Failed to start OAuth: The server's reply was larger than 1024 KiB and was not read");
    QTest::addRow("poll never answered") << false << okStart << StandInServer::Reply::silent()
                                         << QStringLiteral("Polling failed: The server did not answer within 500 ms");
    QTest::addRow("poll reply too large")
        << false << okStart << StandInServer::Reply::raw(200, oversized)
        << QStringLiteral("Polling failed: The server's reply was larger than 1024 KiB and was not read");
    // A poll reply that is not JSON ends the flow at once instead of polling again.
    QTest::addRow("poll not JSON") << false << okStart << StandInServer::Reply::raw(200, "not json")
                                   << QStringLiteral("Invalid token response from broker");
    // Unlike the 404 in the success test, a 500 on a poll ends the flow.
    QTest::addRow("poll HTTP error") << false << okStart << StandInServer::Reply::raw(500, "down")
                                     << QStringLiteral("Polling failed: *");
    // A JSON reply without both tokens is treated as final whatever its status, and the message
    // reports which of the two were present.
    QTest::addRow("final without tokens")
        << false << okStart << json(QJsonObject{{QStringLiteral("status"), QStringLiteral("denied")}})
        << QStringLiteral("Broker returned incomplete token data. access_token present: NO, refresh_token present: NO");
    QTest::addRow("final without refresh token")
        << false << okStart << json(QJsonObject{{QStringLiteral("access_token"), QStringLiteral("fake-a")}})
        << QStringLiteral(
               "Broker returned incomplete token data. access_token present: YES, refresh_token present: NO");
    // A number as access_token counts as absent; only string tokens are accepted.
    QTest::addRow("final without access token")
        << false << okStart
        << json(QJsonObject{{QStringLiteral("refresh_token"), QStringLiteral("fake-r")},
                            {QStringLiteral("access_token"), 42}})
        << QStringLiteral(
               "Broker returned incomplete token data. access_token present: NO, refresh_token present: YES");
    // A line break inside a token is refused, so such a token never reaches the success signal.
    QJsonObject splitAccess = tokenReply(QStringLiteral("cr"));
    splitAccess.insert(QStringLiteral("access_token"), QStringLiteral("fake-a\r\nX-Injected: 1"));
    QTest::addRow("access token with line break")
        << false << okStart << json(splitAccess)
        << QStringLiteral("Broker returned a token that contains control characters");
    QJsonObject nulRefresh = tokenReply(QStringLiteral("nul"));
    nulRefresh.insert(QStringLiteral("refresh_token"), QStringLiteral("fake-r") + QChar(0) + QStringLiteral("tail"));
    QTest::addRow("refresh token with NUL")
        << false << okStart << json(nulRefresh)
        << QStringLiteral("Broker returned a token that contains control characters");
}

// Runs one flow per row and checks that it ends with exactly one error whose text matches the row.
void tst_BrokerOAuthManager::failures()
{
    QFETCH(bool, unreachable);
    QFETCH(StandInServer::Reply, start);
    QFETCH(StandInServer::Reply, poll);
    QFETCH(QString, error);

    QString brokerUrl;
    // Listening and then closing yields a local port with no listener, so the start request cannot
    // connect.
    if (unreachable) {
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        brokerUrl = QStringLiteral("http://127.0.0.1:%1/v1/broker").arg(closed.serverPort());
        closed.close();
    }
    auto manager = makeManager(brokerUrl);
    // 500 ms per request, as quoted in the expected timeout messages.
    manager->setRequestTimeout(500);
    FlowRecorder recorder(manager.get());
    // Spies on the manager's own QNetworkAccessManager child to count the replies it has finished.
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);
    m_server->enqueue(kStartPath, start);
    m_server->setStanding(pollPath("id1"), poll);

    QVERIFY(manager->startOAuthFlow(QStringLiteral("Acme")));
    // The unreachable broker records no request at the server, yet its failed start still finishes
    // a reply, so the count that follows adds one.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    // Polls still in flight when the flow failed are answered but change nothing.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount() + (unreachable ? 1 : 0), 10000);

    QCOMPARE(recorder.errors, 1);
    QVERIFY(recorder.successes.isEmpty());
    const QString last = recorder.last();
    // With a * only the prefix is fixed, and the length check requires at least two more
    // characters: for "Failed to start OAuth: *" (24), the line must exceed 31, which is 7 for
    // "error: " plus the 23-character prefix plus at least 2.
    if (error.endsWith(QLatin1Char('*'))) {
        QVERIFY2(last.startsWith(QStringLiteral("error: ") + error.chopped(1)), qPrintable(last));
        QVERIFY(last.size() > error.size() + 7);
    } else {
        QCOMPARE(last, QStringLiteral("error: ") + error);
    }
    // For the two refused auth_url rows, the flow must stop before any page is opened or any poll
    // is sent.
    if (qstrcmp(QTest::currentDataTag(), "auth_url not a web page") == 0
        || qstrcmp(QTest::currentDataTag(), "auth_url plain http elsewhere") == 0) {
        QVERIFY(m_browser->opened.isEmpty());
        QCOMPARE(m_server->requests(pollPath("id1")).size(), 0);
    }
}

void tst_BrokerOAuthManager::consentPageAddress_data()
{
    // Which auth_url addresses the start reply parser accepts: https anywhere, and plain http only
    // on loopback hosts, judged by the real host rather than by how the text begins.
    QTest::addColumn<QString>("authUrl");
    QTest::addColumn<bool>("accepted");

    QTest::addRow("https") << QStringLiteral("https://consent.example/authorize") << true;
    QTest::addRow("http on 127.0.0.1") << QStringLiteral("http://127.0.0.1:8080/consent") << true;
    QTest::addRow("http elsewhere in 127/8") << QStringLiteral("http://127.4.5.6/consent") << true;
    QTest::addRow("http on localhost") << QStringLiteral("http://LocalHost:1/consent") << true;
    QTest::addRow("http on ::1") << QStringLiteral("http://[::1]:5/consent") << true;
    QTest::addRow("http elsewhere") << QStringLiteral("http://consent.example/authorize") << false;
    QTest::addRow("http on a private address") << QStringLiteral("http://10.0.0.1/consent") << false;
    // Each of these begins with a loopback name, but its host is another domain, so it is refused.
    QTest::addRow("loopback-looking name") << QStringLiteral("http://127.0.0.1.consent.example/") << false;
    QTest::addRow("localhost as subdomain") << QStringLiteral("http://localhost.consent.example/") << false;
    QTest::addRow("loopback as user name") << QStringLiteral("http://127.0.0.1@consent.example/") << false;
    // https with an empty host is refused too.
    QTest::addRow("https without host") << QStringLiteral("https:///authorize") << false;
}

// Calls the parser directly on a JSON start reply, with no network; on refusal the error ends with
// the address and authUrl stays empty.
void tst_BrokerOAuthManager::consentPageAddress()
{
    QFETCH(QString, authUrl);
    QFETCH(bool, accepted);

    const QJsonObject object = startReply(QStringLiteral("https://b.example/poll/id1"), authUrl);
    const skills::SignInReplyParser::StartReply reply =
        skills::SignInReplyParser::parseStartReply(QNetworkReply::NoError, QString(), QJsonDocument(object).toJson());
    QCOMPARE(reply.error.isEmpty(), accepted);
    QCOMPARE(reply.authUrl, accepted ? authUrl : QString());
    if (!accepted)
        QVERIFY2(reply.error.endsWith(authUrl), qPrintable(reply.error));
}

void tst_BrokerOAuthManager::browserThatDoesNotOpenLeavesTheLinkAndKeepsPolling_data()
{
    // Two ways the page can fail to open: a custom opener that returns false, or the platform
    // opener, which declines under the offscreen platform.
    QTest::addColumn<bool>("platformBrowser");
    QTest::addColumn<QString>("authUrl");

    // The percent-encoded query must come back unchanged in the link signal.
    QTest::addRow("opener refuses") << false << QStringLiteral("http://127.0.0.1:9/consent?state=s2&x=%3Cb%3E");
    // Only "http" has a handler here, and the offscreen platform opens no page.
    QTest::addRow("platform cannot open https") << true << QStringLiteral("https://127.0.0.1:9/authorize?state=s3");
}

// Even when no page opens, the flow reports the link as not opened, changes its waiting message
// and keeps polling until the tokens come.
void tst_BrokerOAuthManager::browserThatDoesNotOpenLeavesTheLinkAndKeepsPolling()
{
    QFETCH(bool, platformBrowser);
    QFETCH(QString, authUrl);

    auto manager = makeManager();
    QList<QUrl> refused;
    if (!platformBrowser) {
        // The opener records what it was asked to open and refuses, so the BrowserStub must stay
        // empty.
        manager->setBrowserOpener([&refused](const QUrl &url) {
            refused.append(url);
            return false;
        });
    } else {
        // The platform itself is asked, and says no.
        QTest::ignoreMessage(
            QtWarningMsg,
            qPrintable(
                QStringLiteral("This plugin does not support QPlatformServices::openUrl() for '%1'.").arg(authUrl)));
    }
    FlowRecorder recorder(manager.get());
    m_server->enqueue(
        kStartPath,
        StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/hand"), authUrl)));
    // Two pending replies and then tokens make exactly three polls, as checked below.
    m_server->enqueue(pollPath("hand"), StandInServer::Reply::json(200, pending()));
    m_server->enqueue(pollPath("hand"), StandInServer::Reply::json(200, pending()));
    m_server->setStanding(pollPath("hand"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("hand"))));

    manager->startOAuthFlow(QStringLiteral("Acme"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);

    QCOMPARE(recorder.errors, 0);
    QCOMPARE(recorder.successes.size(), 1);
    const QStringList expected{QStringLiteral("Acme"),
                               QStringLiteral("hand-fake-access"),
                               QStringLiteral("hand-fake-refresh"),
                               QStringLiteral("2031-05-06T07:08:09Z"),
                               QStringLiteral("hand-realm"),
                               QStringLiteral("https://api.example/hand")};
    QVERIFY(recorder.successes.first() == expected);
    // After "Opening browser" come a failure status, the link marked not opened, and a waiting
    // text that points to that link instead of the browser.
    QCOMPARE(recorder.events.mid(0, 6),
             (QStringList{QStringLiteral("started: Acme"), QStringLiteral("status: Contacting OAuth broker..."),
                          QStringLiteral("status: Opening browser for authorization..."),
                          QStringLiteral("status: Could not open a browser for authorization"),
                          QStringLiteral("link: Acme %1 not opened").arg(authUrl),
                          QStringLiteral("status: Waiting for authorization (open the sign-in link shown)...")}));
    QCOMPARE(recorder.events.at(6), QStringLiteral("ended"));
    QCOMPARE(m_server->requests(pollPath("hand")).size(), 3);
    QVERIFY(m_browser->opened.isEmpty());
    if (!platformBrowser)
        QCOMPARE(refused, QList<QUrl>{QUrl(authUrl)});
}

void tst_BrokerOAuthManager::cancelEndsTheWaitingFlow_data()
{
    // When to cancel, and how many polls the server has received by then: none while the start
    // request is out, one between polls, two while the second poll is out.
    QTest::addColumn<QString>("when");
    QTest::addColumn<int>("pollsSent");

    QTest::addRow("start request out") << QStringLiteral("start out") << 0;
    QTest::addRow("between polls") << QStringLiteral("between polls") << 1;
    QTest::addRow("poll out") << QStringLiteral("poll out") << 2;
}

// Cancels the flow at the chosen moment and checks that it ends with one cancel signal, hands out
// no tokens, sends nothing more, and can then start again.
void tst_BrokerOAuthManager::cancelEndsTheWaitingFlow()
{
    QFETCH(QString, when);
    QFETCH(int, pollsSent);

    auto manager = makeManager();
    // A 20 ms interval leaves a gap between polls for the "between polls" row.
    manager->setPollInterval(20);
    FlowRecorder recorder(manager.get());
    auto *network = manager->findChild<QNetworkAccessManager *>();
    QSignalSpy finished(network, &QNetworkAccessManager::finished);

    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/wait"))));
    m_server->enqueue(pollPath("wait"), StandInServer::Reply::json(200, pending()));
    // From the second poll on the operator has signed in: only cancelling
    // keeps these tokens from being handed out.
    m_server->setStanding(pollPath("wait"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("late"))));

    // cancel() returns whether it stopped a flow; cancelOnce stops further calls after one
    // succeeds, because the handlers below can fire more than once.
    bool cancelled = false;
    const auto cancelOnce = [&] {
        if (!cancelled)
            cancelled = manager->cancel();
    };
    // Polls go one at a time, so a poll that is out is the flow's last one.
    connect(m_server.get(), &StandInServer::requestReceived, this, [&](const StandInServer::Request &request) {
        // Cancelling as the server receives a request leaves that request unanswered at that
        // point, so its reply comes back to a stopped flow.
        const bool isStart = request.path == kStartPath;
        if ((when == QLatin1String("start out") && isStart)
            || (when == QLatin1String("poll out") && !isStart
                && m_server->requests(pollPath("wait")).size() == pollsSent))
            cancelOnce();
    });
    // The manager handles the first poll's "pending" in this same emission and
    // then waits for its poll timer; the zero timer runs after that.
    connect(network, &QNetworkAccessManager::finished, this, [&](QNetworkReply *reply) {
        if (when == QLatin1String("between polls") && reply->url().path() != QLatin1String(kStartPath))
            QTimer::singleShot(0, this, cancelOnce);
    });

    manager->startOAuthFlow(QStringLiteral("Acme"));
    // Waits until a cancel has actually stopped the flow.
    QTRY_VERIFY_WITH_TIMEOUT(cancelled, 10000);
    QVERIFY(!manager->isRunning());
    // signInEnded and then signInCancelled are the last two events.
    QCOMPARE(recorder.events.mid(recorder.events.size() - 2),
             (QStringList{QStringLiteral("ended"), QStringLiteral("cancelled: Acme")}));
    // Every answer comes back and is dropped; the stopped flow sends nothing
    // more over many poll intervals.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount(), 10000);
    // Ten poll intervals, 10 × 20 = 200 ms, with the wait capped at 10 s.
    QTimer settle;
    settle.setSingleShot(true);
    QSignalSpy settled(&settle, &QTimer::timeout);
    settle.start(10 * manager->pollInterval());
    QVERIFY(settled.wait(10000));

    // Exactly the polls sent before the cancel: 0, 1 or 2, depending on the row.
    QCOMPARE(m_server->requests(pollPath("wait")).size(), qsizetype(pollsSent));
    QCOMPARE(int(finished.count()), m_server->requestCount());
    QCOMPARE(recorder.cancels, 1);
    // Neither an error nor a success occurred, even though the standing reply offers tokens.
    QCOMPARE(recorder.ended(), 0);
    QCOMPARE(recorder.events.last(), QStringLiteral("cancelled: Acme"));
    QCOMPARE(recorder.events.count(QStringLiteral("ended")), 1);
    // A second cancel finds nothing running, returns false and emits nothing.
    QVERIFY(!manager->cancel());
    QCOMPARE(recorder.cancels, 1);
    // The page opens only once the start reply is handled, and the "start out" cancel comes before
    // that.
    QCOMPARE(m_browser->opened.size(), when == QLatin1String("start out") ? 0 : 1);

    // The manager is ready for the next sign-in.
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/next"))));
    m_server->setStanding(pollPath("next"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("next"))));
    // The recorder still holds the earlier flow's events, so one success now means Beta alone
    // succeeded.
    manager->startOAuthFlow(QStringLiteral("Beta"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    QCOMPARE(recorder.successes.size(), 1);
    QCOMPARE(recorder.successes.first().at(0), QStringLiteral("Beta"));
}

// Checks that each poll is sent only after the previous one is answered, and that the flow gives
// up with a timeout error after maxPollAttempts polls.
void tst_BrokerOAuthManager::pollsOneAtATimeAndTimesOutAfterMaxPolls()
{
    auto manager = makeManager();
    // A 1 ms interval, shorter than the 5 ms by which each answer is delayed.
    manager->setPollInterval(1);
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);

    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/slow"))));
    // Each answer takes longer than the poll interval: a manager that polled
    // on a fixed beat would send the next poll before this one is answered.
    m_server->setFallback([](const StandInServer::Request &) {
        // Any request without a queued reply gets a 404 after 5 ms, which keeps the flow polling.
        StandInServer::Reply notYet = StandInServer::Reply::raw(404, "not yet");
        notYet.delayMs = 5;
        return notYet;
    });
    int overlapping = 0;
    connect(m_server.get(), &StandInServer::requestReceived, this, [&](const StandInServer::Request &) {
        // When a request arrives, every earlier one must already have finished; a larger gap means
        // two polls overlapped.
        if (int(finished.count()) != m_server->requestCount() - 1)
            ++overlapping;
    });

    manager->startOAuthFlow(QStringLiteral("Acme"));
    // Allows up to 60 s, because every poll waits for its delayed answer.
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 60000);
    QCOMPARE(recorder.last(), QStringLiteral("error: Authorization timeout. Please try again."));
    QCOMPARE(int(finished.count()), m_server->requestCount());

    QCOMPARE(overlapping, 0);
    // The server saw exactly maxPollAttempts polls: none was sent after the limit.
    QCOMPARE(m_server->requests(pollPath("slow")).size(), qsizetype(BrokerOAuthManager::maxPollAttempts));
    QCOMPARE(recorder.errors, 1);
    QVERIFY(recorder.successes.isEmpty());
}

// Runs two flows on one manager: the first flow's token reply arrives only after the second flow
// has succeeded, and it must be dropped.
void tst_BrokerOAuthManager::lateRepliesAfterSuccessAreIgnored()
{
    auto manager = makeManager();
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);

    // The first flow's only poll is answered with tokens, but only after a
    // second flow has started and already succeeded.
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/p1"))));
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/p2"))));
    StandInServer::Reply slow = StandInServer::Reply::json(200, tokenReply(QStringLiteral("slow")));
    // 500 ms is far beyond the 5 ms poll interval, so Beta starts and finishes while this reply is
    // still out.
    slow.delayMs = 500;
    m_server->enqueue(pollPath("p1"), slow);
    m_server->setStanding(pollPath("p2"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("fast"))));

    manager->startOAuthFlow(QStringLiteral("Alpha"));
    // Start Beta only after Alpha's poll has reached the server, so that poll is in flight.
    QTRY_VERIFY_WITH_TIMEOUT(!m_server->requests(pollPath("p1")).isEmpty(), 10000);
    manager->startOAuthFlow(QStringLiteral("Beta"));
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);
    QCOMPARE(int(finished.count()), m_server->requestCount() - 1); // the slow poll is still out
    // Every reply the manager asked for has been answered and handled.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), m_server->requestCount(), 10000);

    // Only Beta's fast tokens were handed out; the slow reply produced neither a success nor an
    // error.
    QCOMPARE(recorder.successes.size(), 1);
    QCOMPARE(recorder.successes.first().at(0), QStringLiteral("Beta"));
    QVERIFY(recorder.successes.first().at(1) == QStringLiteral("fast-fake-access"));
    QCOMPARE(recorder.errors, 0);
    // Alpha's poll is not repeated after Beta replaced the flow.
    QCOMPARE(m_server->requests(pollPath("p1")).size(), 1);
}

// Starts again while the first flow is polling: the old poll's token reply must be dropped, even
// though the new flow has not yet received its own start reply.
void tst_BrokerOAuthManager::secondStartDropsRepliesOfReplacedPollingFlow()
{
    auto manager = makeManager();
    manager->setPollInterval(10);
    FlowRecorder recorder(manager.get());
    QSignalSpy finished(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished);

    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200, startReply(QStringLiteral("https://b.example/poll/old-id"))));
    StandInServer::Reply secondStart = StandInServer::Reply::json(
        200, startReply(QStringLiteral("https://b.example/poll/new-id"), QStringLiteral("http://127.0.0.1:9/second")));
    // 600 ms on the second start against 200 ms on the old poll's answer, so the old answer
    // arrives first.
    secondStart.delayMs = 600;
    m_server->enqueue(kStartPath, secondStart);
    m_server->enqueue(pollPath("old-id"), StandInServer::Reply::json(200, pending()));
    // The replaced flow's poll in flight is answered with its tokens while the
    // new flow is still waiting for its start reply.
    StandInServer::Reply oldTokens = StandInServer::Reply::json(200, tokenReply(QStringLiteral("old")));
    oldTokens.delayMs = 200;
    m_server->setStanding(pollPath("old-id"), oldTokens);
    m_server->setStanding(pollPath("new-id"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("new"))));

    manager->startOAuthFlow(QStringLiteral("Alpha"));
    // After two old polls, the first has been answered pending and the second is out, waiting for
    // its delayed token reply.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(pollPath("old-id")).size(), 2, 10000);
    manager->startOAuthFlow(QStringLiteral("Beta"));
    // The old poll's answer comes and goes before the new flow can end.
    QTRY_COMPARE_WITH_TIMEOUT(int(finished.count()), 3, 10000);
    // The three finished replies are the first start, the pending poll and the old token poll;
    // none of them ended a flow.
    QCOMPARE(recorder.ended(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(recorder.ended(), 1, 10000);

    // The old flow polls no more once replaced.
    QCOMPARE(m_server->requests(pollPath("old-id")).size(), 2);
    QCOMPARE(recorder.errors, 0);
    QCOMPARE(recorder.successes.size(), 1);
    QCOMPARE(recorder.successes.first().at(0), QStringLiteral("Beta"));
    QVERIFY(recorder.successes.first().at(1) == QStringLiteral("new-fake-access"));
    // Each flow opened its own page.
    QCOMPARE(m_browser->opened.size(), 2);
}

// Starts again while the first start request is still out: that request's late reply must neither
// open its page nor start polling.
void tst_BrokerOAuthManager::secondStartDropsStartReplyOfReplacedFlow()
{
    auto manager = makeManager();
    FlowRecorder recorder(manager.get());
    // Records the path of each finished reply, to tell when the first start's answer has come
    // back.
    QStringList finishedPaths;
    connect(manager->findChild<QNetworkAccessManager *>(), &QNetworkAccessManager::finished, this,
            [&finishedPaths](QNetworkReply *reply) { finishedPaths.append(reply->url().path()); });

    StandInServer::Reply firstStart = StandInServer::Reply::json(
        200, startReply(QStringLiteral("https://b.example/poll/first"), QStringLiteral("http://127.0.0.1:9/first")));
    firstStart.delayMs = 300;
    m_server->enqueue(kStartPath, firstStart);
    m_server->enqueue(kStartPath,
                      StandInServer::Reply::json(200,
                                                 startReply(QStringLiteral("https://b.example/poll/second"),
                                                            QStringLiteral("http://127.0.0.1:9/second"))));
    m_server->setStanding(pollPath("first"), StandInServer::Reply::json(200, tokenReply(QStringLiteral("first"))));
    // The second flow's polls keep getting pending, so it is still running when checked.
    m_server->setStanding(pollPath("second"), StandInServer::Reply::json(200, pending()));

    manager->startOAuthFlow(QStringLiteral("Alpha"));
    // Waits until the first start has reached the server; its answer, delayed 300 ms, is still to
    // come.
    QTRY_COMPARE_WITH_TIMEOUT(m_server->requests(kStartPath).size(), 1, 10000);
    manager->startOAuthFlow(QStringLiteral("Beta"));
    // Wait for the first start's late answer; the second flow keeps polling meanwhile.
    QTRY_VERIFY_WITH_TIMEOUT(finishedPaths.count(QStringLiteral("/v1/broker/v1/auth/start")) == 2
                                 && m_server->requests(pollPath("second")).size() >= 2,
                             10000);

    // No flow has ended, only Beta's page was opened, and Alpha's poll id was never polled.
    QCOMPARE(recorder.ended(), 0);
    QCOMPARE(m_browser->opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:9/second"))});
    QVERIFY(m_server->requests(pollPath("first")).isEmpty());
}

void tst_BrokerOAuthManager::pollIdStaysOnePathSegment_data()
{
    // Which path the manager polls for each poll_url: the last non-empty path segment, kept
    // percent-encoded as received, with query and fragment ignored.
    QTest::addColumn<QString>("pollUrl");
    QTest::addColumn<QByteArray>("target");

    QTest::addRow("plain") << QStringLiteral("https://b.example/poll/abc") << pollPath("abc");
    QTest::addRow("trailing slash") << QStringLiteral("https://b.example/poll/abc//") << pollPath("abc");
    QTest::addRow("query and fragment of poll_url ignored")
        << QStringLiteral("https://b.example/poll/abc?x=1#f") << pollPath("abc");
    QTest::addRow("question mark and hash")
        << QStringLiteral("https://b.example/poll/a%3Fb%23c") << pollPath("a%3Fb%23c");
    // %2F decodes to a slash, so only the part after it forms the last segment.
    QTest::addRow("encoded slash decodes to a separator")
        << QStringLiteral("https://b.example/poll/x%2Fy") << pollPath("y");
    // Percent-encoding is sent as received: %2520 and %20 reach the server unchanged.
    QTest::addRow("percent and space") << QStringLiteral("https://b.example/poll/a%2520b%20c")
                                       << pollPath("a%2520b%20c");
    // Only a segment that is exactly dot-dot is refused; "..x" is an ordinary id.
    QTest::addRow("dot-dot inside a segment") << QStringLiteral("https://b.example/poll/..x") << pollPath("..x");
}

// The fallback answers any path with tokens, so the flow succeeds wherever the poll goes, and the
// recorded request shows where that was.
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
    // requests() with no path lists all requests in order: the start first, then the first poll.
    QCOMPARE(requests.at(1).target, target);
}

QTEST_MAIN(tst_BrokerOAuthManager)

#include "tst_brokeroauthmanager.moc"
