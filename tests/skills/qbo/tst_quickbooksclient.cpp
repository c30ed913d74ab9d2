/*
 * Exercises QuickBooksClient against a local HTTP server and a temporary credential store. Each
 * test seeds profiles in init(), builds a client whose base URL points at that server, makes one
 * or more calls and waits on the event loop for the callback. Outcome records what each callback
 * received. run() maps an Operation value from a data table onto the matching client method, so
 * one test body can cover every endpoint. The tests check URL building from stored credentials,
 * the exact requests sent, reply and error mapping, token renewal through a broker, timeouts, and
 * that stored values cannot change the request's shape.
 */
#include "skills/store/credentialstore.h"
#include "skills/qbo/quickbooksclient.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"

#include <QJsonArray>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using skills::ClientProfile;
using skills::ServiceCredential;
using skills::TokenRefresher;
using skills::qbo::QuickBooksClient;

namespace {

// Profile seeded in init() with a complete qbo credential. makeClient uses it by default.
const QString kProfile = QStringLiteral("Acme Ltd");
const QString kAccessToken = QStringLiteral("fake-access-token");
const QString kRealm = QStringLiteral("9130");
// Path prefix that every request target starts with: the base path set in makeClient followed by
// kRealm. It must change whenever kRealm changes.
const QByteArray kCompany = "/v3/company/9130";

// What one request handed to its callback.
struct Outcome
{
    // Counts callback invocations. Tests can then prove a callback fired exactly once, and, when
    // checked before the event loop runs, that it did not fire inside the call.
    int calls = 0;
    QJsonDocument document;
    QString error;

    // The returned callback captures this, so the Outcome must outlive every request that was
    // given it. Each call overwrites the earlier document and error, so only calls shows repeats.
    QuickBooksClient::ResponseCallback recorder()
    {
        return [this](const QJsonDocument &d, const QString &e) {
            ++calls;
            document = d;
            error = e;
        };
    }
};

// Selects which client method run() calls. It is stored as an int in data columns, and run()
// switches on the same value.
enum Operation {
    Get,
    Post,
    Query,
    Accounts,
    Transactions,
    CreateInvoice,
    SendInvoice,
    DeleteInvoice,
};

// Dispatches one client call by Operation, with first and second as its arguments. For Post and
// CreateInvoice the text is parsed as JSON and .object() is taken, so text that is not a JSON
// object becomes an empty object. Operations that take one argument ignore second.
void run(QuickBooksClient &client, int operation, const QString &first, const QString &second,
         const QuickBooksClient::ResponseCallback &callback)
{
    switch (operation) {
        case Get:
            client.makeApiRequest(first, callback);
            break;
        case Post:
            client.makeApiPostRequest(first, QJsonDocument::fromJson(second.toUtf8()).object(), callback);
            break;
        case Query:
            client.executeQuery(first, callback);
            break;
        case Accounts:
            client.getAccounts(first, callback);
            break;
        case Transactions:
            // first is the entity name and second an optional condition, which the client puts
            // after WHERE.
            client.getTransactions(first, second, callback);
            break;
        case CreateInvoice:
            client.createInvoice(QJsonDocument::fromJson(first.toUtf8()).object(), callback);
            break;
        case SendInvoice:
            // first is the invoice id and second an optional address. An empty second adds no
            // sendTo item.
            client.sendInvoice(first, second, callback);
            break;
        case DeleteInvoice:
            client.deleteInvoice(first, callback);
            break;
    }
}

} // namespace

// QtTest runs each private slot as a test. A slot ending in _data fills a table, and its matching
// test runs once per row. init() and cleanup() run around every test function.
class tst_QuickBooksClient : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void defaults();
    void buildsUrlFromStoreOnEveryCall();
    void requestOnTheWire_data();
    void requestOnTheWire();
    void replyHandling_data();
    void replyHandling();
    void connectionRefused_data();
    void connectionRefused();
    void redirectElsewhereIsRefused();
    void noAccessTokenAnswersAtOnce_data();
    void noAccessTokenAnswersAtOnce();
    void emptyRealmFailsInTheNetworkLayer();
    void refusedTokenAsksForOneRefresh_data();
    void refusedTokenAsksForOneRefresh();
    void refreshWithoutBrokerFails();
    void deleteInvoice_data();
    void deleteInvoice();
    void destroyedClientAbandonsPendingReplies();
    void storedValuesCannotShapeTheRequest();
    void silentApiEndsInATimeout();
    void refusalsTogetherRenewOnce_data();
    void refusalsTogetherRenewOnce();

private:
    // Builds a client for profile on the temporary store and points its base URL at the local
    // server, so requests go to that server.
    std::unique_ptr<QuickBooksClient> makeClient(const QString &profile = kProfile);

    // Recreated in init() for every test, so no stored change or scripted reply carries over
    // between tests.
    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<StandInServer> m_api;
};

// Seeds four profiles for the edge cases. kProfile is complete, "No Token" has an empty access
// token, "Xero Only" keeps the credential under another service key, and "No Realm" has an empty
// realm id. The local server starts after the seeding.
void tst_QuickBooksClient::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    // A failure in init() skips the test function, so a store that did not open stops the test
    // before any client uses it.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));

    ServiceCredential qbo;
    qbo.accessToken = kAccessToken;
    qbo.refreshToken = QStringLiteral("fake-refresh-token");
    qbo.realmId = kRealm;
    m_temp->seed(kProfile, {{QStringLiteral("qbo"), qbo}});

    // Copies the complete credential so only the cleared field differs.
    ServiceCredential noToken = qbo;
    noToken.accessToken.clear();
    m_temp->seed(QStringLiteral("No Token"), {{QStringLiteral("qbo"), noToken}});
    m_temp->seed(QStringLiteral("Xero Only"), {{QStringLiteral("xero"), qbo}});

    ServiceCredential noRealm = qbo;
    noRealm.realmId.clear();
    m_temp->seed(QStringLiteral("No Realm"), {{QStringLiteral("qbo"), noRealm}});

    m_api = std::make_unique<StandInServer>();
    QVERIFY(m_api->start());
}

// Resets the server and then the store, so the next init() starts from nothing.
void tst_QuickBooksClient::cleanup()
{
    m_api.reset();
    m_temp.reset();
}

std::unique_ptr<QuickBooksClient> tst_QuickBooksClient::makeClient(const QString &profile)
{
    auto client = std::make_unique<QuickBooksClient>(profile, m_temp->store());
    client->setBaseUrl(m_api->baseUrl() + QStringLiteral("/v3/company"));
    return client;
}

// Builds the client directly rather than through makeClient, so the base URL is the built-in
// production address and the broker URL is empty.
void tst_QuickBooksClient::defaults()
{
    QuickBooksClient client(kProfile, m_temp->store());
    QCOMPARE(client.baseUrl(), QStringLiteral("https://quickbooks.api.intuit.com/v3/company"));
    QVERIFY(client.brokerUrl().isEmpty());
    // buildApiUrl joins the base URL, "/", the stored realm id and the endpoint: ".../v3/company"
    // + "/" + "9130" + "/companyinfo/9130".
    QCOMPARE(client.buildApiUrl(QStringLiteral("/companyinfo/9130")),
             QStringLiteral("https://quickbooks.api.intuit.com/v3/company/9130/companyinfo/9130"));

    client.setBaseUrl(QStringLiteral("https://sandbox-quickbooks.api.intuit.com/v3/company"));
    // Joined as it is: nothing is inserted, encoded or normalised between the parts.
    QCOMPARE(client.buildApiUrl(QStringLiteral("/query?query=a%20b")),
             QStringLiteral("https://sandbox-quickbooks.api.intuit.com/v3/company/9130/query?query=a%20b"));
    // An endpoint without a leading slash is glued straight onto the realm: "9130" + "x" gives
    // "9130x".
    QCOMPARE(client.buildApiUrl(QStringLiteral("x")),
             QStringLiteral("https://sandbox-quickbooks.api.intuit.com/v3/company/9130x"));
    QCOMPARE(client.getRealmId(), kRealm);
    // QVERIFY is used rather than QCOMPARE, which keeps the token's value out of any failure
    // message.
    QVERIFY(client.getAccessToken() == kAccessToken);
}

// The client keeps no copy of the realm or token. After the store is updated, the same client
// reports the new values.
void tst_QuickBooksClient::buildsUrlFromStoreOnEveryCall()
{
    auto client = makeClient();
    QCOMPARE(client->getRealmId(), kRealm);

    QString error;
    // The lambda edits the stored profile in place and returns true. The checks that follow show
    // the edit is visible to the existing client.
    QVERIFY(m_temp->store()->updateClient(
        kProfile,
        [](ClientProfile &stored, bool, QString *) {
            stored.services[QStringLiteral("qbo")].realmId = QStringLiteral("4620");
            stored.services[QStringLiteral("qbo")].accessToken = QStringLiteral("fake-later-token");
            return true;
        },
        &error));
    QCOMPARE(client->getRealmId(), QStringLiteral("4620"));
    QVERIFY(client->getAccessToken() == QStringLiteral("fake-later-token"));

    // The profile is found whatever its letter case, as the store finds it.
    auto other = makeClient(QStringLiteral("ACME LTD"));
    QCOMPARE(other->getRealmId(), QStringLiteral("4620"));
    // For an unknown profile there is no realm, and buildApiUrl returns an empty string rather
    // than a URL with an empty segment.
    QVERIFY(makeClient(QStringLiteral("Nobody"))->buildApiUrl(QStringLiteral("/x")).isEmpty());
    // A credential stored under another service key yields no qbo token.
    QVERIFY(makeClient(QStringLiteral("Xero Only"))->getAccessToken().isEmpty());
}

// Each row gives an operation, its two string arguments, and the exact method, target (path plus
// query), body and decoded item the server must receive.
void tst_QuickBooksClient::requestOnTheWire_data()
{
    QTest::addColumn<int>("operation");
    QTest::addColumn<QString>("first");
    QTest::addColumn<QString>("second");
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QByteArray>("target");
    QTest::addColumn<QByteArray>("body");
    // What the service reads back from the item "query" (or "sendTo"); empty for none.
    QTest::addColumn<QString>("decodedItem");

    const QString invoice = QStringLiteral(R"({"Line":[{"Amount":100}],"CustomerRef":{"value":"1"}})");
    // Contains every URL delimiter, a space and a non-ASCII letter. The rows that use it show that
    // an invoice id is encoded as a single path segment.
    const QString oddId = QStringLiteral("a/b?c#d%e \u00e9");
    // Percent-encoding of oddId as UTF-8: / ? # % and space become %2F %3F %23 %25 %20, and é
    // becomes %C3%A9.
    const QByteArray oddIdEncoded = "a%2Fb%3Fc%23d%25e%20%C3%A9";

    // makeApiRequest sends the endpoint exactly as given, query included, and appends nothing.
    QTest::addRow("GET endpoint as given")
        << int(Get) << QStringLiteral("/companyinfo/9130?minorversion=75") << QString() << QByteArray("GET")
        << kCompany + "/companyinfo/9130?minorversion=75" << QByteArray() << QString();
    // The POST body is serialised again in compact form, so the whitespace in the input never
    // reaches the wire.
    QTest::addRow("POST compact body") << int(Post) << QStringLiteral("/item")
                                       << QStringLiteral(R"({ "Name": "Widget",  "Qty": 2 })") << QByteArray("POST")
                                       << kCompany + "/item" << QByteArray(R"({"Name":"Widget","Qty":2})") << QString();
    // Spaces become %20 and > becomes %3E, while * and ' pass unencoded. minorversion=75 follows
    // the query item.
    QTest::addRow("query with spaces") << int(Query) << QStringLiteral("SELECT * FROM Invoice WHERE TotalAmt > '100'")
                                       << QString() << QByteArray("GET")
                                       << kCompany
            + "/query?query=SELECT%20*%20FROM%20Invoice%20WHERE%20TotalAmt%20%3E%20'100'&minorversion=75"
                                       << QByteArray()
                                       << QStringLiteral("SELECT * FROM Invoice WHERE TotalAmt > '100'");
    // Every delimiter in the query text is encoded (& %26, = %3D, # %23, + %2B, ; %3B, % %25). The
    // server therefore sees exactly two items, and the query item decodes back to the original
    // text.
    QTest::addRow("query delimiters cannot add items")
        << int(Query) << QStringLiteral("a&minorversion=1#b+c;d=e%26f%zz") << QString() << QByteArray("GET")
        << kCompany + "/query?query=a%26minorversion%3D1%23b%2Bc%3Bd%3De%2526f%25zz&minorversion=75" << QByteArray()
        << QStringLiteral("a&minorversion=1#b+c;d=e%26f%zz");
    QTest::addRow("query non-ASCII") << int(Query)
                                     << QStringLiteral("SELECT * FROM Customer WHERE DisplayName = 'Caf\u00e9'")
                                     << QString() << QByteArray("GET")
                                     << kCompany
            + "/query?query=SELECT%20*%20FROM%20Customer%20WHERE%20DisplayName%20%3D%20'Caf%C3%A9'&minorversion=75"
                                     << QByteArray()
                                     << QStringLiteral("SELECT * FROM Customer WHERE DisplayName = 'Caf\u00e9'");
    // With no type given, getAccounts selects all accounts without a WHERE clause.
    QTest::addRow("accounts, all") << int(Accounts) << QString() << QString() << QByteArray("GET")
                                   << kCompany + "/query?query=SELECT%20*%20FROM%20Account&minorversion=75"
                                   << QByteArray() << QStringLiteral("SELECT * FROM Account");
    // A given account type becomes a quoted literal in a WHERE clause on AccountType.
    QTest::addRow("accounts of a type") << int(Accounts) << QStringLiteral("Bank") << QString() << QByteArray("GET")
                                        << kCompany
            + "/query?query=SELECT%20*%20FROM%20Account%20WHERE%20AccountType%20%3D%20'Bank'&minorversion=75"
                                        << QByteArray()
                                        << QStringLiteral("SELECT * FROM Account WHERE AccountType = 'Bank'");
    // Inside the literal, each backslash is doubled and each single quote gets a backslash before
    // it. So O'Brien\' becomes O\'Brien\\\', and the input cannot close the literal early.
    QTest::addRow("accounts, quotes and backslashes stay in the literal")
        << int(Accounts) << QStringLiteral("O'Brien\\' OR '1'='1\\") << QString() << QByteArray("GET")
        << kCompany
            + "/query?query=SELECT%20*%20FROM%20Account%20WHERE%20AccountType%20%3D%20'O%5C'Brien%5C%5C%5C'"
              "%20OR%20%5C'1%5C'%3D%5C'1%5C%5C'&minorversion=75"
        << QByteArray()
        << QStringLiteral("SELECT * FROM Account WHERE AccountType = 'O\\'Brien\\\\\\' OR \\'1\\'=\\'1\\\\'");
    // Without a condition, the WHERE clause is left out entirely.
    QTest::addRow("transactions without condition")
        << int(Transactions) << QStringLiteral("Invoice") << QString() << QByteArray("GET")
        << kCompany + "/query?query=SELECT%20*%20FROM%20Invoice&minorversion=75" << QByteArray()
        << QStringLiteral("SELECT * FROM Invoice");
    // The condition follows WHERE unchanged, quotes included.
    QTest::addRow("transactions with condition")
        << int(Transactions) << QStringLiteral("Bill") << QStringLiteral("TxnDate > '2024-01-01'") << QByteArray("GET")
        << kCompany + "/query?query=SELECT%20*%20FROM%20Bill%20WHERE%20TxnDate%20%3E%20'2024-01-01'&minorversion=75"
        << QByteArray() << QStringLiteral("SELECT * FROM Bill WHERE TxnDate > '2024-01-01'");
    // createInvoice posts to /invoice with minorversion, and the body is the compact form of the
    // given object.
    QTest::addRow("create invoice") << int(CreateInvoice) << invoice << QString() << QByteArray("POST")
                                    << kCompany + "/invoice?minorversion=75"
                                    << QJsonDocument::fromJson(invoice.toUtf8()).toJson(QJsonDocument::Compact)
                                    << QString();
    // sendInvoice posts {} as its body. With no address, no sendTo item is added.
    QTest::addRow("send invoice, no e-mail")
        << int(SendInvoice) << QStringLiteral("145") << QString() << QByteArray("POST")
        << kCompany + "/invoice/145/send?minorversion=75" << QByteArray("{}") << QString();
    // The address travels as one sendTo value: + & and = become %2B %26 %3D, while @ is left as it
    // is.
    QTest::addRow("send invoice to an address")
        << int(SendInvoice) << QStringLiteral("145") << QStringLiteral("a+b&sendTo=c@example.com") << QByteArray("POST")
        << kCompany + "/invoice/145/send?minorversion=75&sendTo=a%2Bb%26sendTo%3Dc@example.com" << QByteArray("{}")
        << QStringLiteral("a+b&sendTo=c@example.com");
    // The id sits in the path between /invoice/ and /send, encoded as a single segment.
    QTest::addRow("send invoice, id is one segment")
        << int(SendInvoice) << oddId << QString() << QByteArray("POST")
        << kCompany + "/invoice/" + oddIdEncoded + "/send?minorversion=75" << QByteArray("{}") << QString();
}

// Runs one row against a server that answers every request with the same JSON object. It then
// checks the single recorded request and the document passed to the callback.
void tst_QuickBooksClient::requestOnTheWire()
{
    QFETCH(int, operation);
    QFETCH(QString, first);
    QFETCH(QString, second);
    QFETCH(QByteArray, method);
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, body);
    QFETCH(QString, decodedItem);

    const QJsonObject answer{{QStringLiteral("QueryResponse"), QJsonObject()}};
    // The fallback captures answer by reference. answer lives until this function returns, which
    // is after the only request completes.
    m_api->setFallback([&](const StandInServer::Request &) { return StandInServer::Reply::json(200, answer); });
    auto client = makeClient();
    Outcome outcome;
    run(*client, operation, first, second, outcome.recorder());
    // No callback has run before the event loop turns, so completion always arrives
    // asynchronously.
    QCOMPARE(outcome.calls, 0);
    QTRY_COMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, QString());

    QCOMPARE(m_api->requestCount(), 1);
    const StandInServer::Request request = m_api->requests().first();
    QCOMPARE(request.method, method);
    QCOMPARE(request.target, target);
    QCOMPARE(request.body, body);
    // Every request carries the bearer token, and Accept and Content-Type are both JSON, even for
    // a GET.
    QVERIFY(request.header("Authorization") == "Bearer " + kAccessToken.toUtf8());
    QCOMPARE(request.header("Accept"), QByteArray("application/json"));
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));

    if (!decodedItem.isEmpty()) {
        // Parses the raw query again and decodes it fully, proving the encoded item reads back as
        // the original text.
        const QUrlQuery items(QString::fromLatin1(request.query));
        const auto pairs = items.queryItems(QUrl::FullyDecoded);
        const QString key = operation == SendInvoice ? QStringLiteral("sendTo") : QStringLiteral("query");
        // Exactly two items, the operation's item and minorversion, so nothing in the text was
        // split into extra items.
        QCOMPARE(pairs.size(), 2);
        QCOMPARE(items.queryItemValue(key, QUrl::FullyDecoded), decodedItem);
        QCOMPARE(items.queryItemValue(QStringLiteral("minorversion")), QStringLiteral("75"));
    }
    QCOMPARE(outcome.document.object(), answer);
}

// Maps a status and body to the expected error and document. 401 and 403 give the expiry message.
// A 200 body that is not JSON gives the invalid-JSON message. Other statuses quote the network
// layer's error text.
void tst_QuickBooksClient::replyHandling_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("error"); // "%url" stands for the request URL
    QTest::addColumn<QByteArray>("document");

    const QString expired = QStringLiteral("Access token expired, please retry after refresh");
    const QString invalid = QStringLiteral("Invalid JSON response from QuickBooks API");
    // Scripted is the reason phrase in the local server's replies, and the network layer's error
    // text quotes it.
    const QString badRequest = QStringLiteral("API request failed: Error transferring %url - server replied: Scripted");
    const QByteArray fault = R"({"Fault":{"Error":[{"Message":"Invalid Reference Id"}]}})";

    QTest::addRow("GET object") << false << 200 << QByteArray(R"({"Invoice":{"Id":"1"}})") << QString()
                                << QByteArray(R"({"Invoice":{"Id":"1"}})");
    // A top-level JSON array is accepted and passed on as the document.
    QTest::addRow("GET array passed on") << false << 200 << QByteArray("[1,{\"a\":2}]") << QString()
                                         << QByteArray("[1,{\"a\":2}]");
    QTest::addRow("POST object") << true << 200 << QByteArray(R"({"ok":true})") << QString()
                                 << QByteArray(R"({"ok":true})");
    // An empty 200 body is not valid JSON, so it fails exactly as an HTML body does.
    QTest::addRow("GET empty body") << false << 200 << QByteArray() << invalid << QByteArray();
    QTest::addRow("GET not JSON") << false << 200 << QByteArray("<html>hi</html>") << invalid << QByteArray();
    QTest::addRow("POST truncated JSON") << true << 200 << QByteArray("{\"a\":") << invalid << QByteArray();
    QTest::addRow("GET 401") << false << 401 << fault << expired << QByteArray();
    QTest::addRow("GET 403") << false << 403 << fault << expired << QByteArray();
    QTest::addRow("POST 401") << true << 401 << fault << expired << QByteArray();
    QTest::addRow("POST 403") << true << 403 << fault << expired << QByteArray();
    // For a GET, the error ends with the network message. Only a POST appends the response body
    // after " - Response: ".
    QTest::addRow("GET 400 body not appended") << false << 400 << fault << badRequest << QByteArray();
    QTest::addRow("POST 400 body appended")
        << true << 400 << fault << badRequest + QStringLiteral(" - Response: ") + QString::fromUtf8(fault)
        << QByteArray();
    // With an empty body nothing is appended, even for a POST.
    QTest::addRow("POST 500 without body") << true << 500 << QByteArray() << badRequest << QByteArray();
    // The appended body is read as UTF-8, so its two-byte sequences show as é and à.
    QTest::addRow("POST 400 non-ASCII body")
        << true << 400 << QByteArray("d\xc3\xa9j\xc3\xa0 vu")
        << badRequest + QStringLiteral(" - Response: d\u00e9j\u00e0 vu") << QByteArray();
}

// Serves one scripted reply at /thing and checks the error, the document, the request count, and
// that tokenRefreshRequired never fires. For the 401 and 403 rows it stays at zero because no
// broker URL is set, as refreshWithoutBrokerFails shows.
void tst_QuickBooksClient::replyHandling()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, error);
    QFETCH(QByteArray, document);

    m_api->setStanding(kCompany + "/thing", StandInServer::Reply::raw(status, body, "application/json"));
    auto client = makeClient();
    QSignalSpy refreshed(client.get(), &QuickBooksClient::tokenRefreshRequired);
    Outcome outcome;
    if (post)
        client->makeApiPostRequest(QStringLiteral("/thing"), QJsonObject(), outcome.recorder());
    else
        client->makeApiRequest(QStringLiteral("/thing"), outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);

    // %url is filled from the client's own URL for the endpoint, so the expected text follows
    // whatever port the server got.
    error.replace(QStringLiteral("%url"), client->buildApiUrl(QStringLiteral("/thing")));
    QCOMPARE(outcome.error, error);
    // The access token must not appear in any error text.
    QVERIFY(!outcome.error.contains(kAccessToken));
    if (document.isEmpty())
        QVERIFY(outcome.document.isNull());
    else
        QCOMPARE(outcome.document, QJsonDocument::fromJson(document));
    QCOMPARE(m_api->requestCount(), 1);
    QCOMPARE(refreshed.count(), 0);
}

void tst_QuickBooksClient::connectionRefused_data()
{
    QTest::addColumn<bool>("post");
    QTest::addRow("GET") << false;
    QTest::addRow("POST") << true;
}

// Starts a server only to learn an address, then lets it go out of scope, so the port is closed
// before the client connects.
void tst_QuickBooksClient::connectionRefused()
{
    QFETCH(bool, post);

    QString closedBase;
    {
        StandInServer gone;
        QVERIFY(gone.start());
        closedBase = gone.baseUrl();
    }
    auto client = makeClient();
    client->setBaseUrl(closedBase + QStringLiteral("/v3/company"));
    Outcome outcome;
    if (post)
        client->makeApiPostRequest(QStringLiteral("/invoice"), QJsonObject(), outcome.recorder());
    else
        client->makeApiRequest(QStringLiteral("/invoice"), outcome.recorder());
    // Even a refused connection is reported through the event loop, not inside the call.
    QCOMPARE(outcome.calls, 0);
    QTRY_COMPARE(outcome.calls, 1);
    // Only the network error text follows the prefix. No URL is included here.
    QCOMPARE(outcome.error, QStringLiteral("API request failed: Connection refused"));
    QVERIFY(outcome.document.isNull());
}

// The bearer token must never follow a redirect to another server.
void tst_QuickBooksClient::redirectElsewhereIsRefused()
{
    // A second server that would accept anything. Its request count shows whether the redirect was
    // followed.
    StandInServer elsewhere;
    QVERIFY(elsewhere.start());
    elsewhere.setFallback([](const StandInServer::Request &) { return StandInServer::Reply::raw(200, "{}"); });
    auto client = makeClient();
    const QString endpoint = QStringLiteral("/query");
    StandInServer::Reply redirect = StandInServer::Reply::raw(307, QByteArray());
    // A 307 whose Location points at the second server's port, a different origin from the API
    // server.
    redirect.headers.append({"Location", elsewhere.baseUrl().toUtf8() + "/v3/company/elsewhere"});
    m_api->setStanding(QByteArray("/v3/company/") + kRealm.toUtf8() + endpoint.toUtf8(), redirect);

    Outcome outcome;
    client->makeApiRequest(endpoint, outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);
    // Only the prefix is checked. The exact network text for a refused redirect is left open.
    QVERIFY2(outcome.error.startsWith(QStringLiteral("API request failed: ")), qPrintable(outcome.error));
    QCOMPARE(elsewhere.requestCount(), 0);
}

// The rows cover three ways to lack a token: an unknown profile, no qbo entry, and an empty token.
void tst_QuickBooksClient::noAccessTokenAnswersAtOnce_data()
{
    QTest::addColumn<QString>("profile");
    QTest::addColumn<int>("operation");

    QTest::addRow("unknown profile, GET") << QStringLiteral("Nobody") << int(Get);
    QTest::addRow("no qbo set, POST") << QStringLiteral("Xero Only") << int(Post);
    QTest::addRow("empty token, query") << QStringLiteral("No Token") << int(Query);
    QTest::addRow("empty token, send invoice") << QStringLiteral("No Token") << int(SendInvoice);
    QTest::addRow("empty token, delete invoice") << QStringLiteral("No Token") << int(DeleteInvoice);
}

// Every operation answers inside the call with the same message naming the profile, and nothing
// reaches the server. For DeleteInvoice this happens before its SyncToken read.
void tst_QuickBooksClient::noAccessTokenAnswersAtOnce()
{
    QFETCH(QString, profile);
    QFETCH(int, operation);

    auto client = makeClient(profile);
    Outcome outcome;
    run(*client, operation, QStringLiteral("/invoice/7"), QString(), outcome.recorder());
    // Compared without QTRY, because the callback has already run by the time run() returns.
    QCOMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, QStringLiteral("No access token available for profile %1").arg(profile));
    QVERIFY(outcome.document.isNull());
    QCOMPARE(m_api->requestCount(), 0);
}

// A missing realm is not caught before sending. buildApiUrl returns an empty string, the request
// is started anyway, and the network layer later reports a failure with a nonempty message. No
// request reaches the server.
void tst_QuickBooksClient::emptyRealmFailsInTheNetworkLayer()
{
    auto client = makeClient(QStringLiteral("No Realm"));
    QVERIFY(client->buildApiUrl(QStringLiteral("/query")).isEmpty());
    Outcome outcome;
    client->makeApiRequest(QStringLiteral("/query"), outcome.recorder());
    QCOMPARE(outcome.calls, 0);
    QTRY_COMPARE(outcome.calls, 1);
    QVERIFY2(outcome.error.startsWith(QStringLiteral("API request failed: ")), qPrintable(outcome.error));
    QVERIFY(outcome.error.size() > QStringLiteral("API request failed: ").size());
    QVERIFY(outcome.document.isNull());
    QCOMPARE(m_api->requestCount(), 0);
}

// Both 401 and 403 start a renewal. The last row makes the broker fail.
void tst_QuickBooksClient::refusedTokenAsksForOneRefresh_data()
{
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("brokerStatus");
    QTest::addColumn<bool>("renewed");

    QTest::addRow("401, broker renews") << 401 << 200 << true;
    QTest::addRow("403, broker renews") << 403 << 200 << true;
    QTest::addRow("401, broker fails") << 401 << 500 << false;
}

// The first query is refused. The callback gets the expiry error, and one refresh request goes to
// the broker. The caller's own retry then uses whatever token the store holds afterwards.
void tst_QuickBooksClient::refusedTokenAsksForOneRefresh()
{
    QFETCH(int, status);
    QFETCH(int, brokerStatus);
    QFETCH(bool, renewed);

    StandInServer broker;
    QVERIFY(broker.start());
    const QJsonObject tokens{{QStringLiteral("access_token"), QStringLiteral("fake-renewed-token")},
                             {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-refresh")}};
    broker.setStanding("/v1/token/refresh",
                       brokerStatus == 200 ? StandInServer::Reply::json(200, tokens)
                                           : StandInServer::Reply::raw(brokerStatus, "broker down"));
    // As used here, the queued refusal answers the first query and the standing reply answers the
    // retry.
    m_api->enqueue(kCompany + "/query", StandInServer::Reply::raw(status, R"({"fault":"AuthenticationFailed"})"));
    m_api->setStanding(kCompany + "/query", StandInServer::Reply::json(200, QJsonObject()));

    auto client = makeClient();
    client->setBrokerUrl(broker.baseUrl());
    QCOMPARE(client->brokerUrl(), broker.baseUrl());
    // The refresher is found by type among the client's child objects.
    auto *refresher = client->findChild<TokenRefresher *>();
    QVERIFY(refresher);
    QSignalSpy refreshed(client.get(), &QuickBooksClient::tokenRefreshRequired);
    QSignalSpy failed(refresher, &TokenRefresher::refreshFailed);

    Outcome outcome;
    client->executeQuery(QStringLiteral("SELECT * FROM Account"), outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, QStringLiteral("Access token expired, please retry after refresh"));
    QVERIFY(outcome.document.isNull());

    // Exactly one of the two signals fires, whether the broker renews or fails.
    QTRY_COMPARE(refreshed.count() + failed.count(), 1);
    QCOMPARE(broker.requestCount(), 1);
    const StandInServer::Request refresh = broker.requests().first();
    QCOMPARE(refresh.method, QByteArray("POST"));
    QCOMPARE(refresh.path, QByteArray("/v1/token/refresh"));
    // The refresh request names the provider and the realm taken from the store.
    QCOMPARE(refresh.json().value(QStringLiteral("provider")).toString(), QStringLiteral("qbo"));
    QCOMPARE(refresh.json().value(QStringLiteral("realm_id")).toString(), kRealm);
    QCOMPARE(m_api->requestCount(), 1); // the client never retries by itself

    QCOMPARE(refreshed.count(), renewed ? 1 : 0);
    // On success the store holds the renewed token. When the broker fails, the old token stays.
    const QString expectedToken = renewed ? QStringLiteral("fake-renewed-token") : kAccessToken;
    QVERIFY(client->getAccessToken() == expectedToken);

    // The caller's retry carries whatever token the store now holds.
    Outcome retry;
    client->executeQuery(QStringLiteral("SELECT * FROM Account"), retry.recorder());
    QTRY_COMPARE(retry.calls, 1);
    QCOMPARE(retry.error, QString());
    QVERIFY(m_api->requests().last().header("Authorization") == "Bearer " + expectedToken.toUtf8());
    // The retry made no second broker call.
    QCOMPARE(broker.requestCount(), 1);
}

// With no broker URL, the renewal fails with a message naming the service. refreshFailed carries
// the profile, the service and the reason, in that order.
void tst_QuickBooksClient::refreshWithoutBrokerFails()
{
    m_api->setStanding(kCompany + "/query", StandInServer::Reply::raw(401, QByteArray()));
    auto client = makeClient();
    auto *refresher = client->findChild<TokenRefresher *>();
    QVERIFY(refresher);
    QSignalSpy refreshed(client.get(), &QuickBooksClient::tokenRefreshRequired);
    QSignalSpy failed(refresher, &TokenRefresher::refreshFailed);

    Outcome outcome;
    client->makeApiRequest(QStringLiteral("/query"), outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, QStringLiteral("Access token expired, please retry after refresh"));
    QCOMPARE(failed.count(), 1);
    QCOMPARE(failed.first().at(0).toString(), kProfile);
    QCOMPARE(failed.first().at(1).toString(), QStringLiteral("qbo"));
    QCOMPARE(failed.first().at(2).toString(), QStringLiteral("Broker URL required for qbo"));
    QCOMPARE(refreshed.count(), 0);
}

// Deleting takes two steps: a GET of the invoice to read its SyncToken, then a POST with
// operation=delete. The rows vary the status and body of that read.
void tst_QuickBooksClient::deleteInvoice_data()
{
    QTest::addColumn<QString>("invoiceId");
    QTest::addColumn<QByteArray>("readPath");
    QTest::addColumn<int>("readStatus");
    QTest::addColumn<QByteArray>("readBody");
    QTest::addColumn<QString>("error"); // empty: the delete is sent
    QTest::addColumn<QString>("syncToken");

    const QString id = QStringLiteral("145");
    const QByteArray path = kCompany + "/invoice/145";
    const QString noToken = QStringLiteral("Failed to get SyncToken for invoice 145");

    QTest::addRow("deleted") << id << path << 200 << QByteArray(R"({"Invoice":{"Id":"145","SyncToken":"3"}})")
                             << QString() << QStringLiteral("3");
    // The id is encoded as one segment in the read path, but the delete body carries it unencoded.
    QTest::addRow("odd id: path encoded, body not")
        << QStringLiteral("a/b?c#d%e \u00e9") << kCompany + "/invoice/a%2Fb%3Fc%23d%25e%20%C3%A9" << 200
        << QByteArray(R"({"Invoice":{"SyncToken":"0"}})") << QString() << QStringLiteral("0");
    // From here on, no row has a usable SyncToken. Only a nonempty string inside an Invoice object
    // counts, so a missing object, a number, an empty string and a top-level array all give the
    // same message.
    QTest::addRow("no Invoice") << id << path << 200 << QByteArray(R"({"QueryResponse":{}})") << noToken << QString();
    QTest::addRow("no SyncToken") << id << path << 200 << QByteArray(R"({"Invoice":{"Id":"145"}})") << noToken
                                  << QString();
    QTest::addRow("numeric SyncToken") << id << path << 200 << QByteArray(R"({"Invoice":{"SyncToken":3}})") << noToken
                                       << QString();
    QTest::addRow("empty SyncToken") << id << path << 200 << QByteArray(R"({"Invoice":{"SyncToken":""}})") << noToken
                                     << QString();
    QTest::addRow("array answer") << id << path << 200 << QByteArray(R"([{"Invoice":{"SyncToken":"3"}}])") << noToken
                                  << QString();
    // Read failures report the read's own error and stop before the delete.
    QTest::addRow("read refused") << id << path << 401 << QByteArray()
                                  << QStringLiteral("Access token expired, please retry after refresh") << QString();
    QTest::addRow("read not JSON") << id << path << 200 << QByteArray("oops")
                                   << QStringLiteral("Invalid JSON response from QuickBooks API") << QString();
    QTest::addRow("read fails") << id << path << 404 << QByteArray(R"({"Fault":{}})")
                                << QStringLiteral(
                                       "API request failed: Error transferring %url - server replied: Scripted")
                                << QString();
}

// Scripts both the read path and the delete path. Every row checks that the read happened once;
// only rows without an error go on to check the delete.
void tst_QuickBooksClient::deleteInvoice()
{
    QFETCH(QString, invoiceId);
    QFETCH(QByteArray, readPath);
    QFETCH(int, readStatus);
    QFETCH(QByteArray, readBody);
    QFETCH(QString, error);
    QFETCH(QString, syncToken);

    const QByteArray deletePath = kCompany + "/invoice";
    const QJsonObject deleted{
        {QStringLiteral("Invoice"), QJsonObject{{QStringLiteral("status"), QStringLiteral("Deleted")}}}};
    m_api->setStanding(readPath, StandInServer::Reply::raw(readStatus, readBody, "application/json"));
    m_api->setStanding(deletePath, StandInServer::Reply::json(200, deleted));

    auto client = makeClient();
    Outcome outcome;
    client->deleteInvoice(invoiceId, outcome.recorder());
    QCOMPARE(outcome.calls, 0);
    QTRY_COMPARE(outcome.calls, 1);

    const QList<StandInServer::Request> reads = m_api->requests(readPath);
    QCOMPARE(reads.size(), 1);
    QCOMPARE(reads.first().method, QByteArray("GET"));
    // The read's query is just minorversion=75.
    QCOMPARE(reads.first().query, QByteArray("minorversion=75"));
    QVERIFY(reads.first().header("Authorization") == "Bearer " + kAccessToken.toUtf8());
    QCOMPARE(reads.first().header("Accept"), QByteArray("application/json"));

    if (!error.isEmpty()) {
        // The failed URL includes the read's minorversion query, so %url is rebuilt from the path
        // after kCompany plus that query.
        error.replace(QStringLiteral("%url"),
                      client->buildApiUrl(QString::fromLatin1(readPath.mid(kCompany.size()))
                                          + QStringLiteral("?minorversion=75")));
        QCOMPARE(outcome.error, error);
        QVERIFY(outcome.document.isNull());
        QCOMPARE(m_api->requestCount(), 1); // no delete was sent
        return;
    }
    QCOMPARE(outcome.error, QString());
    QCOMPARE(outcome.document.object(), deleted);
    QCOMPARE(m_api->requestCount(), 2);
    const StandInServer::Request deletion = m_api->requests().last();
    QCOMPARE(deletion.method, QByteArray("POST"));
    // The delete target puts operation=delete first and minorversion after it.
    QCOMPARE(deletion.target, deletePath + "?operation=delete&minorversion=75");
    // The body is exactly Id and SyncToken, with the SyncToken as the read returned it; for the
    // first row that is "3".
    QCOMPARE(deletion.json(),
             (QJsonObject{{QStringLiteral("Id"), invoiceId}, {QStringLiteral("SyncToken"), syncToken}}));
    QVERIFY(deletion.header("Authorization") == "Bearer " + kAccessToken.toUtf8());
}

// Both requests are held open by replies that never answer. Once the server holds both, the client
// is destroyed, and processing events afterwards must not run either callback.
void tst_QuickBooksClient::destroyedClientAbandonsPendingReplies()
{
    m_api->setStanding(kCompany + "/slow", StandInServer::Reply::silent());
    m_api->setStanding(kCompany + "/invoice/slow", StandInServer::Reply::silent());
    auto client = makeClient();
    Outcome get;
    Outcome remove;
    client->makeApiRequest(QStringLiteral("/slow"), get.recorder());
    client->deleteInvoice(QStringLiteral("slow"), remove.recorder());
    // Two requests: the GET, and the read step of deleteInvoice. Its delete step is never reached.
    QTRY_COMPARE(m_api->requestCount(), 2);
    client.reset();
    // Lets any queued completion run. None of them may reach the callbacks.
    QCoreApplication::processEvents();
    QCOMPARE(get.calls, 0);
    QCOMPARE(remove.calls, 0);
}

void tst_QuickBooksClient::storedValuesCannotShapeTheRequest()
{
    // Another operator can write the database: a realm id must stay one path
    // segment, and a token must not add a header.
    QString error;
    // A realm id full of path and query delimiters is percent-encoded into a single segment, so it
    // cannot change directories or add a query.
    QVERIFY(m_temp->store()->updateClient(
        kProfile,
        [](ClientProfile &stored, bool, QString *) {
            stored.services[QStringLiteral("qbo")].realmId = QStringLiteral("123/../../v2/other?inject=1#");
            return true;
        },
        &error));
    m_api->setFallback([](const StandInServer::Request &) { return StandInServer::Reply::json(200, QJsonObject()); });
    auto client = makeClient();
    Outcome outcome;
    client->makeApiRequest(QStringLiteral("/companyinfo/1"), outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);
    QCOMPARE(m_api->requestCount(), 1);
    const StandInServer::Request sent = m_api->requests().first();
    // Each / becomes %2F, ? %3F, = %3D and # %23. The dots stay, inside the one segment.
    QCOMPARE(sent.path, QByteArray("/v3/company/123%2F..%2F..%2Fv2%2Fother%3Finject%3D1%23/companyinfo/1"));
    QVERIFY(sent.query.isEmpty());

    QVERIFY(m_temp->store()->updateClient(
        kProfile,
        [](ClientProfile &stored, bool, QString *) {
            // A token containing CR LF would start a new header line. The client refuses it before
            // sending.
            stored.services[QStringLiteral("qbo")].accessToken = QStringLiteral("fake-token\r\nX-Injected: 1");
            return true;
        },
        &error));
    Outcome refused;
    client->makeApiRequest(QStringLiteral("/companyinfo/1"), refused.recorder());
    QCOMPARE(refused.calls, 1); // at once: nothing was sent
    QCOMPARE(refused.error,
             QStringLiteral("The stored access token for profile Acme Ltd contains characters that cannot be sent"));
    QCOMPARE(m_api->requestCount(), 1);
}

// setRequestTimeout takes milliseconds. A server that never answers ends in an error quoting that
// value, so 300 gives "within 300 ms".
void tst_QuickBooksClient::silentApiEndsInATimeout()
{
    m_api->setStanding(kCompany + "/query", StandInServer::Reply::silent());
    auto client = makeClient();
    client->setRequestTimeout(300);
    Outcome outcome;
    client->executeQuery(QStringLiteral("SELECT * FROM Account"), outcome.recorder());
    QTRY_COMPARE(outcome.calls, 1);
    QCOMPARE(outcome.error, QStringLiteral("API request failed: The server did not answer within 300 ms"));
}

// The rows differ in when the third refusal arrives: together with the other two, or 800 ms later,
// after the renewal has finished.
void tst_QuickBooksClient::refusalsTogetherRenewOnce_data()
{
    QTest::addColumn<int>("lateRefusalMs");
    QTest::newRow("three refusals together") << 0;
    QTest::newRow("one refusal arrives after the renewal") << 800;
}

// Three requests with the same token are all refused with 401. Refusals that arrive together share
// one broker call. A refusal of a token that was already replaced is settled from the store
// without another broker call, and refreshSuccess still fires once per request.
void tst_QuickBooksClient::refusalsTogetherRenewOnce()
{
    QFETCH(int, lateRefusalMs);

    StandInServer broker;
    QVERIFY(broker.start());
    broker.setStanding(
        "/v1/token/refresh",
        StandInServer::Reply::json(200,
                                   {{QStringLiteral("access_token"), QStringLiteral("fake-renewed")},
                                    {QStringLiteral("refresh_token"), QStringLiteral("fake-renewed-refresh")}}));
    // Counts replies so that only the third one is delayed. It is captured by reference and lives
    // through the QTRY wait.
    int answered = 0;
    m_api->setFallback([&answered, lateRefusalMs](const StandInServer::Request &) {
        StandInServer::Reply reply = StandInServer::Reply::raw(401, R"({"fault":"AuthenticationFailed"})");
        if (++answered == 3)
            reply.delayMs = lateRefusalMs;
        return reply;
    });

    auto client = makeClient();
    client->setBrokerUrl(broker.baseUrl());
    auto *refresher = client->findChild<TokenRefresher *>();
    QVERIFY(refresher);
    QSignalSpy renewed(refresher, &TokenRefresher::refreshSuccess);
    // The three Outcomes live on the stack for the whole test, longer than any of the callbacks.
    Outcome outcomes[3];
    for (Outcome &outcome : outcomes)
        client->makeApiRequest(QStringLiteral("/companyinfo/9130"), outcome.recorder());

    // Every request went out with the same token and was refused; one renewal
    // answered them all, and the late refusal of a token already replaced was
    // answered from the store, spending nothing (a renewal that sent anything
    // would report only after the broker's answer, as a second request).
    QTRY_COMPARE(renewed.count(), 3);
    // The callbacks ran three times in total.
    QCOMPARE(outcomes[0].calls + outcomes[1].calls + outcomes[2].calls, 3);
    // One broker call served all three refusals.
    QCOMPARE(broker.requestCount(), 1);
    QVERIFY(client->getAccessToken() == QStringLiteral("fake-renewed"));
}

// Creates a QCoreApplication rather than a GUI application. The sockets and timers need only the
// core event loop.
QTEST_GUILESS_MAIN(tst_QuickBooksClient)
#include "tst_quickbooksclient.moc"
