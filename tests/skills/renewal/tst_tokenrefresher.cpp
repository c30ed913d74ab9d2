/*
 * Exercises TokenRefresher::refreshTokens against a local HTTP server and a temporary credential
 * store seeded with several clients. Each test installs replies on the server (queued, standing or
 * computed by a handler), starts a renewal, and waits for refreshSuccess or refreshFailed through
 * the Outcome spies. It then checks what was sent, the signal's client, service, message and
 * cause, and what the store holds in memory, in its file and in its renewal log. init clears the
 * Xero environment variables and points Xero renewals at the local server; cleanup tears the
 * objects down and restores the environment, so every test starts from the same seeded clients.
 * Broker renewals go to the URL passed in each call.
 */
#include "skills/store/credentialstore.h"
#include "skills/net/serviceendpoints.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/rotatingtokenservice.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"

#include <QDateTime>
#include <QHostAddress>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <optional>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::RenewalCause;
using skills::ServiceCredential;
using skills::TokenRefresher;
using testdata::fullCredential;

// Registered so a server reply can be a QTest column.
Q_DECLARE_METATYPE(StandInServer::Reply)

namespace {

// Builds the smallest token answer; refresh_token is added only when given, so a reply can leave
// the stored refresh token in place.
QJsonObject tokens(const QString &access, const QString &refresh = QString())
{
    QJsonObject object{{QStringLiteral("access_token"), access}};
    if (!refresh.isEmpty())
        object.insert(QStringLiteral("refresh_token"), refresh);
    return object;
}

// Records what one refreshTokens() call ended in.
struct Outcome
{
    // Both spies attach here, so an Outcome must exist before refreshTokens is called, or failures
    // reported inside the call would be missed.
    explicit Outcome(TokenRefresher *refresher)
        : ok(refresher, &TokenRefresher::refreshSuccess)
        , failed(refresher, &TokenRefresher::refreshFailed)
    { }
    // Counts every finished renewal, successful or not; tests wait on it with QTRY because answers
    // arrive through the event loop.
    int total() const { return int(ok.count() + failed.count()); }
    // Argument 2 of the first refreshFailed emission is its message; empty when nothing failed.
    QString message() const { return failed.isEmpty() ? QString() : failed.first().at(2).toString(); }
    skills::RenewalCause cause() const
    {
        // Uses the last failure, unlike message(), so a test with two failures sees the later
        // cause; Renewed means no failure was emitted.
        return failed.isEmpty() ? skills::RenewalCause::Renewed : failed.last().at(3).value<skills::RenewalCause>();
    }

    QSignalSpy ok;
    QSignalSpy failed;
};

// Path Xero renewals are posted to, appended to the local server's base URL in init.
const QByteArray kXeroPath = "/connect/token";
// brokerUrl() ends in /v1/broker, and requests to it arrive on this path, so the refresher adds
// /v1/token/refresh to the broker URL.
const QByteArray kBrokerPath = "/v1/broker/v1/token/refresh";

} // namespace

class tst_TokenRefresher : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();

    void usesXeroProductionEndpointByDefault();
    void usesTheConfiguredXeroEndpointUnlessSet();
    void failsBeforeSending_data();
    void failsBeforeSending();
    void xeroRequest_data();
    void xeroRequest();
    void brokerRequest_data();
    void brokerRequest();
    void failedReplyChangesNothing_data();
    void failedReplyChangesNothing();
    void xeroReplyIsStored_data();
    void xeroReplyIsStored();
    void brokerExpiry_data();
    void brokerExpiry();
    void brokerReplyIsStored_data();
    void brokerReplyIsStored();
    void storeChangesWhileInFlight_data();
    void storeChangesWhileInFlight();
    void overlappingRenewalsKeepTheirOwnClient_data();
    void overlappingRenewalsKeepTheirOwnClient();
    void redirectElsewhereIsRefused_data();
    void redirectElsewhereIsRefused();
    void exactNameWinsOverCaseTwin();
    void unusableReplyFailsAndFreesTheSet_data();
    void unusableReplyFailsAndFreesTheSet();
    void sameSetTwiceSpendsTheTokenOnce();
    void secretOfAnotherAppIsNeverSent();
    void storedAppCredentialsPassAStrictEndpoint();
    void lostAnswerSendsOnceAndIsRecovered_data();
    void lostAnswerSendsOnceAndIsRecovered();

private:
    QString brokerUrl() const { return m_server->baseUrl() + QStringLiteral("/v1/broker"); }
    static quint16 closedPort();

    // Created in init and reset in cleanup, once for every test function and data row.
    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<StandInServer> m_server;
    std::unique_ptr<TokenRefresher> m_refresher;
    // An empty optional records that a variable was unset, so cleanup can unset it again instead
    // of leaving it set to an empty value.
    QHash<QByteArray, std::optional<QByteArray>> m_savedEnvironment;
};

void tst_TokenRefresher::init()
{
    // The host's Xero settings are saved and removed so no test sees them; tests that need a
    // client ID or secret set one themselves.
    for (const QByteArray &name : {QByteArray("XERO_CLIENT_ID"), QByteArray("XERO_CLIENT_SECRET")}) {
        m_savedEnvironment.insert(name,
                                  qEnvironmentVariableIsSet(name.constData())
                                      ? std::optional<QByteArray>(qgetenv(name.constData()))
                                      : std::nullopt);
        qunsetenv(name.constData());
    }

    m_temp = std::make_unique<TemporaryStore>();
    // A failing QVERIFY in init stops the test function before it runs against an unopened store.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_server = std::make_unique<StandInServer>();
    QVERIFY(m_server->start());
    m_refresher = std::make_unique<TokenRefresher>(m_temp->store());
    // Xero renewals go to the local server from here on; broker renewals are pointed there per
    // call.
    m_refresher->setXeroTokenUrl(QUrl(m_server->baseUrl() + QString::fromLatin1(kXeroPath)));

    // Acme holds sets under keys the refresher does and does not support, including quickbooks and
    // a capitalised Xero, for the rows that show service keys are matched exactly.
    m_temp->seed(QStringLiteral("Acme"),
                 {{QStringLiteral("xero"), fullCredential(QStringLiteral("xero"))},
                  {QStringLiteral("deputy"), fullCredential(QStringLiteral("deputy"))},
                  {QStringLiteral("qbo"), fullCredential(QStringLiteral("qbo"))},
                  {QStringLiteral("quickbooks"), fullCredential(QStringLiteral("qb"))},
                  {QStringLiteral("Xero"), fullCredential(QStringLiteral("capital"))}});
    // Beta gives the overlap tests a second client with deputy and xero sets.
    m_temp->seed(QStringLiteral("Beta"),
                 {{QStringLiteral("deputy"), fullCredential(QStringLiteral("beta-deputy"))},
                  {QStringLiteral("xero"), fullCredential(QStringLiteral("beta-xero"))}});
    // NoToken's sets have every field but the refresh token, which is checked before a broker URL
    // is needed.
    ServiceCredential noToken = fullCredential(QStringLiteral("none"));
    noToken.refreshToken.clear();
    m_temp->seed(QStringLiteral("NoToken"), {{QStringLiteral("xero"), noToken}, {QStringLiteral("qbo"), noToken}});
    // NoId's xero set has no client ID, and with the environment cleared no ID is available
    // anywhere.
    ServiceCredential noId = fullCredential(QStringLiteral("noid"));
    noId.clientId.clear();
    m_temp->seed(QStringLiteral("NoId"), {{QStringLiteral("xero"), noId}});
}

void tst_TokenRefresher::cleanup()
{
    // Only one test sets this, and clearing it here keeps its endpoint from reaching later tests.
    qunsetenv("TALLYFORGE_ENDPOINTS");
    // The refresher is destroyed first, so it never outlives the server it talks to or the store
    // pointer it was built with.
    m_refresher.reset();
    m_server.reset();
    m_temp.reset();
    // Puts back each saved value, or unsets a variable that was unset before init.
    for (auto it = m_savedEnvironment.cbegin(); it != m_savedEnvironment.cend(); ++it) {
        if (it.value())
            qputenv(it.key().constData(), *it.value());
        else
            qunsetenv(it.key().constData());
    }
    m_savedEnvironment.clear();
}

// Binds an ephemeral localhost port and closes it again, so a connection to the returned port
// finds nothing listening; the connection-refused rows use it.
quint16 tst_TokenRefresher::closedPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

void tst_TokenRefresher::usesXeroProductionEndpointByDefault()
{
    // builtIn gives the compiled-in endpoint, independent of the local URL init gave the
    // refresher.
    QCOMPARE(QUrl(skills::ServiceEndpoints::builtIn(skills::ServiceEndpoints::XeroToken)),
             QUrl(QStringLiteral("https://identity.xero.com/connect/token")));
}

// A refresher nobody pointed elsewhere asks the endpoint the program is set up with.
void tst_TokenRefresher::usesTheConfiguredXeroEndpointUnlessSet()
{
    qputenv("XERO_CLIENT_ID", "env-id");
    // A fresh refresher with no URL set on it must send to the server named in
    // TALLYFORGE_ENDPOINTS; m_refresher cannot show this, since init set its URL.
    qputenv("TALLYFORGE_ENDPOINTS", "xero-token=" + m_server->baseUrl().toUtf8() + kXeroPath);
    TokenRefresher refresher(m_temp->store());
    m_server->enqueue(kXeroPath, StandInServer::Reply::json(200, tokens(QStringLiteral("fresh-access"))));
    Outcome outcome(&refresher);
    refresher.refreshTokens(QStringLiteral("Acme"), QStringLiteral("xero"), QString());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.message(), QString());
    // The one request on the Xero path proves the endpoint came from the environment.
    QCOMPARE(m_server->requests(kXeroPath).size(), 1);
}

void tst_TokenRefresher::failsBeforeSending_data()
{
    QTest::addColumn<QString>("client");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("broker");
    QTest::addColumn<QString>("message");

    // Every row fails before any connection, so nothing is ever sent to this URL.
    const QString broker = QStringLiteral("http://127.0.0.1:9/v1/broker");
    // Each message must be emitted before refreshTokens returns, which the test checks without
    // waiting.
    QTest::addRow("unknown client") << "Nobody"
                                    << "xero" << broker << "Client Nobody not found";
    // Beta is found under this spelling, so client names match regardless of case, yet the message
    // repeats the caller's spelling.
    QTest::addRow("no set, caller's spelling") << "bETA"
                                               << "qbo" << broker << "No qbo credentials for bETA";
    // Service keys, unlike client names, must match exactly.
    QTest::addRow("service key is case-sensitive") << "Beta"
                                                   << "Deputy" << broker << "No Deputy credentials for Beta";
    QTest::addRow("empty refresh token xero") << "NoToken"
                                              << "xero" << broker << "No refresh token available";
    // With no broker URL either, the missing refresh token is still what is reported, so that
    // check comes before the broker check.
    QTest::addRow("empty refresh token qbo") << "NoToken"
                                             << "qbo" << QString() << "No refresh token available";
    // Acme does hold a set keyed Xero, yet only the lowercase key is a supported service.
    QTest::addRow("capital Xero is not xero") << "Acme"
                                              << "Xero" << broker << "Unsupported service: Xero";
    QTest::addRow("quickbooks key unsupported") << "Acme"
                                                << "quickbooks" << broker << "Unsupported service: quickbooks";
    QTest::addRow("qbo without broker") << "Acme"
                                        << "qbo" << QString() << "Broker URL required for qbo";
    // Lowercase acme finds Acme, the only client of that name in this test.
    QTest::addRow("deputy without broker") << "acme"
                                           << "deputy" << QString() << "Broker URL required for deputy";
    // The environment was cleared in init and the set has no ID, so no client ID can be found.
    QTest::addRow("no Xero client id") << "NoId"
                                       << "xero" << broker
                                       << "XERO_CLIENT_ID not configured, and no Xero client ID is stored with the set";
}

void tst_TokenRefresher::failsBeforeSending()
{
    QFETCH(QString, client);
    QFETCH(QString, service);
    QFETCH(QString, broker);
    QFETCH(QString, message);

    const QList<ClientProfile> before = m_temp->store()->clients();
    QSignalSpy changed(m_temp->store(), &CredentialStore::storeChanged);
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(client, service, broker);

    // Reported inside the call, not later.
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.ok.count(), 0);
    // The failure reports the client and service exactly as the caller passed them.
    QCOMPARE(outcome.failed.first().at(0).toString(), client);
    QCOMPARE(outcome.failed.first().at(1).toString(), service);
    QCOMPARE(outcome.message(), message);

    // A renewal that does go out shows that the failed one sent nothing.
    m_server->setStanding(kBrokerPath, StandInServer::Reply::json(200, tokens(QStringLiteral("fake-new"))));
    m_refresher->refreshTokens(QStringLiteral("Beta"), QStringLiteral("deputy"), brokerUrl());
    QTRY_COMPARE(outcome.total(), 2);
    QCOMPARE(outcome.ok.count(), 1);
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_server->requests().first().path, kBrokerPath);
    // Acme's sets must equal those in the snapshot taken before either call.
    QCOMPARE(m_temp->store()->findClient(QStringLiteral("Acme"))->services, before.first().services);
}

void tst_TokenRefresher::xeroRequest_data()
{
    // An empty value, unlike "-", does set the variable; one row shows the refresher treats that
    // the same as unset.
    QTest::addColumn<QByteArray>("envId"); // "-" leaves the variable unset
    QTest::addColumn<QByteArray>("envSecret");
    QTest::addColumn<QString>("storedId");
    QTest::addColumn<QString>("storedSecret");
    QTest::addColumn<QString>("refreshToken");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("authorization"); // empty: no header at all

    // Every row's body starts with this grant; public-app rows append client_id.
    const QByteArray grant = "grant_type=refresh_token&refresh_token=fake-refresh";
    // HTTP Basic value: the id:secret pair Base64-encoded after "Basic ".
    const auto basic = [](const QByteArray &pair) { return QByteArray("Basic ") + pair.toBase64(); };
    // A stored ID and secret go in the Authorization header, not in the body.
    QTest::addRow("stored pair, no environment") << QByteArray("-") << QByteArray("-") << "stored-id"
                                                 << "stored-secret"
                                                 << "fake-refresh" << grant << basic("stored-id:stored-secret");
    // Stored credentials take precedence over both environment variables.
    QTest::addRow("stored pair wins over the environment")
        << QByteArray("env-id") << QByteArray("env-secret") << "stored-id"
        << "stored-secret"
        << "fake-refresh" << grant << basic("stored-id:stored-secret");
    // Without any secret the app is treated as public: client_id goes in the body and no
    // Authorization header is sent.
    QTest::addRow("stored id, no secret anywhere: a public app")
        << QByteArray("-") << QByteArray("-") << "stored-id"
        << ""
        << "fake-refresh" << grant + "&client_id=stored-id" << QByteArray();
    // Empty environment values act as unset, giving the same public-app request as the row above.
    QTest::addRow("empty variables count as unset") << QByteArray("") << QByteArray("") << "stored-id"
                                                    << ""
                                                    << "fake-refresh" << grant + "&client_id=stored-id" << QByteArray();
    // The environment's secret joins a stored ID when no environment ID is set, or when it names
    // the same ID as in the next row; a different ID is refused, as secretOfAnotherAppIsNeverSent
    // shows.
    QTest::addRow("stored id takes the environment's secret")
        << QByteArray("-") << QByteArray("env-secret") << "stored-id"
        << ""
        << "fake-refresh" << grant << basic("stored-id:env-secret");
    QTest::addRow("stored id named by the environment too")
        << QByteArray("stored-id") << QByteArray("env-secret") << "stored-id"
        << ""
        << "fake-refresh" << grant << basic("stored-id:env-secret");
    // Only with no stored ID does the environment supply the whole pair.
    QTest::addRow("nothing stored: the environment's pair") << QByteArray("env-id") << QByteArray("env-secret") << ""
                                                            << ""
                                                            << "fake-refresh" << grant << basic("env-id:env-secret");
    // Each half is form-encoded before the colon joins them: the space becomes +, é becomes
    // %C3%A9, the +, : and % become %2B, %3A and %25, ~ becomes %7E and * stays as it is.
    QTest::addRow("secret with space, plus, colon and percent is form-encoded")
        << QByteArray("-") << QByteArray("-") << QString::fromUtf8("id \xc3\xa9") << "a b+c:d%e~*"
        << "fake-refresh" << grant << basic("id+%C3%A9:a+b%2Bc%3Ad%25e%7E*");
    // In the body, unlike in the header, a space becomes %20; +, /, = and & are escaped so the
    // token cannot be read as further form fields.
    QTest::addRow("reserved and non-ASCII characters in the token are percent-encoded")
        << QByteArray("-") << QByteArray("-") << "stored-id"
        << ""
        << "a+b/c=d&e f"
        << QByteArray("grant_type=refresh_token&refresh_token=a%2Bb%2Fc%3Dd%26e%20f&client_id=stored-id")
        << QByteArray();
}

void tst_TokenRefresher::xeroRequest()
{
    QFETCH(QByteArray, envId);
    QFETCH(QByteArray, envSecret);
    QFETCH(QString, storedId);
    QFETCH(QString, storedSecret);
    QFETCH(QString, refreshToken);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, authorization);

    // Only rows that name a value set the variable, since init cleared both.
    if (envId != "-")
        qputenv("XERO_CLIENT_ID", envId);
    if (envSecret != "-")
        qputenv("XERO_CLIENT_SECRET", envSecret);
    ServiceCredential credential = fullCredential(QStringLiteral("req"));
    credential.clientId = storedId;
    credential.clientSecret = storedSecret;
    credential.refreshToken = refreshToken;
    // A separate client keeps each row's stored fields apart from the seeded sets.
    m_temp->seed(QStringLiteral("Request"), {{QStringLiteral("xero"), credential}});

    m_server->setStanding(kXeroPath, StandInServer::Reply::json(200, tokens(QStringLiteral("fake-new"))));
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Request"), QStringLiteral("xero"), QString());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.ok.count(), 1);

    QCOMPARE(m_server->requestCount(), 1);
    const StandInServer::Request request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, kXeroPath);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/x-www-form-urlencoded"));
    QCOMPARE(request.body, body);
    // header() gives an empty value for a missing header, so presence is checked on its own.
    QCOMPARE(request.hasHeader("Authorization"), !authorization.isEmpty());
    QCOMPARE(request.header("Authorization"), authorization);
}

void tst_TokenRefresher::brokerRequest_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("realmId");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<bool>("withApiKey");
    QTest::addColumn<QStringList>("members");

    // Members sent with every broker renewal; rows add those their service and setup call for.
    const QStringList base{QStringLiteral("provider"), QStringLiteral("refresh_token")};
    // qbo sends realm_id and, with a key set, api_key, while its endpoint is not sent.
    QTest::addRow("qbo with realm and key")
        << "qbo"
        << "realm-9"
        << "https://ignored.example" << true
        << base + QStringList{QStringLiteral("realm_id"), QStringLiteral("api_key")};
    // An empty realm and no key leave qbo with only the base members.
    QTest::addRow("qbo without realm or key") << "qbo"
                                              << ""
                                              << "https://ignored.example" << false << base;
    // deputy sends its endpoint and never the realm.
    QTest::addRow("deputy with endpoint")
        << "deputy"
        << "ignored-realm"
        << "https://acme.deputy.example" << false << base + QStringList{QStringLiteral("endpoint")};
    // An empty deputy endpoint is left out, and api_key appears whenever the store holds a key,
    // for either service.
    QTest::addRow("deputy without endpoint, with key") << "deputy"
                                                       << "ignored-realm"
                                                       << "" << true << base + QStringList{QStringLiteral("api_key")};
}

void tst_TokenRefresher::brokerRequest()
{
    QFETCH(QString, service);
    QFETCH(QString, realmId);
    QFETCH(QString, endpoint);
    QFETCH(bool, withApiKey);
    QFETCH(QStringList, members);

    ServiceCredential credential = fullCredential(QStringLiteral("req"));
    credential.realmId = realmId;
    credential.endpoint = endpoint;
    m_temp->seed(QStringLiteral("Request"), {{service, credential}});
    // The key is built with the store's own prefix before setAPIKey is given it.
    const QString apiKey = CredentialStore::apiKeyPrefix() + QStringLiteral("fake-api-key");
    if (withApiKey) {
        QString error;
        QVERIFY2(m_temp->store()->setAPIKey(apiKey, &error), qPrintable(error));
    }

    m_server->setStanding(kBrokerPath, StandInServer::Reply::json(200, tokens(QStringLiteral("fake-new"))));
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Request"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.ok.count(), 1);

    QCOMPARE(m_server->requestCount(), 1);
    const StandInServer::Request request = m_server->requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.target, kBrokerPath);
    QCOMPARE(request.header("Content-Type"), QByteArray("application/json"));
    // The broker gets no Authorization header; the API key travels in the JSON body.
    QVERIFY(!request.hasHeader("Authorization"));
    // A four-space indent after the opening brace is what QJsonDocument's indented format writes.
    QVERIFY2(request.body.startsWith("{\n    \""), "body is indented JSON");

    const QJsonObject body = request.json();
    // Sorting both lists makes the comparison ignore key order while still demanding exactly the
    // expected members.
    QStringList sent = body.keys();
    sent.sort();
    members.sort();
    QCOMPARE(sent, members);
    QCOMPARE(body.value(QStringLiteral("provider")).toString(), service);
    QCOMPARE(body.value(QStringLiteral("refresh_token")).toString(), credential.refreshToken);
    if (body.contains(QStringLiteral("realm_id")))
        QCOMPARE(body.value(QStringLiteral("realm_id")).toString(), realmId);
    if (body.contains(QStringLiteral("endpoint")))
        QCOMPARE(body.value(QStringLiteral("endpoint")).toString(), endpoint);
    // QVERIFY, unlike QCOMPARE, prints neither value when it fails, so the key does not appear in
    // the test log.
    if (body.contains(QStringLiteral("api_key")))
        QVERIFY(body.value(QStringLiteral("api_key")).toString() == apiKey);
}

void tst_TokenRefresher::failedReplyChangesNothing_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<bool>("refused"); // nothing listens on the port
    // The expected RenewalCause, held and compared as an int.
    QTest::addColumn<int>("cause");
    QTest::addColumn<QStringList>("words"); // the message holds each of these

    using Reply = StandInServer::Reply;
    // Eight MiB of x after an opening access_token string that never closes, far past the 1024 KiB
    // limit the expected message names.
    QByteArray huge(8 * 1024 * 1024, 'x');
    huge.prepend("{\"access_token\": \"");
    // Builds an RFC 6749 style error reply; error_description is added only when a description is
    // given.
    const auto oauth = [](int status, const char *code, const char *description = nullptr) {
        QJsonObject error{{QStringLiteral("error"), QString::fromLatin1(code)}};
        if (description)
            error.insert(QStringLiteral("error_description"), QString::fromLatin1(description));
        return Reply::json(status, error);
    };
    // Adds a row answered by the server, with refused false; every listed word has to appear in
    // the failure message.
    const auto row = [](const char *name, const char *service, const Reply &reply, RenewalCause cause,
                        std::initializer_list<const char *> words) {
        QStringList texts;
        for (const char *word : words)
            texts << QString::fromUtf8(word);
        QTest::addRow("%s", name) << QString::fromLatin1(service) << reply << false << int(cause) << texts;
    };
    // A reply that closes the connection without answering, so the request went out but no status
    // came back.
    Reply dropped;
    dropped.dropConnection = true;

    // Xero's own refusals, told by their RFC 6749 error codes.
    row("xero invalid_grant", "xero", oauth(400, "invalid_grant", "Token has been revoked"),
        RenewalCause::NeedsReconnect,
        {"Xero refused the refresh token (HTTP 400): invalid_grant: Token has been revoked", "new sign-in"});
    // Unlike invalid_grant above, which loses the grant and asks for a new sign-in, invalid_client
    // and unauthorized_client refuse the app's client ID or secret and are AppCredentialsRefused.
    row("xero invalid_client", "xero", oauth(401, "invalid_client"), RenewalCause::AppCredentialsRefused,
        {"Xero refused the app's client ID or secret (HTTP 401): invalid_client", "will not help"});
    row("xero unauthorized_client", "xero", oauth(400, "unauthorized_client"), RenewalCause::AppCredentialsRefused,
        {"unauthorized_client"});
    // temporarily_unavailable is Temporary even with status 400; so are the 429 and 503 rows.
    row("xero temporarily_unavailable", "xero", oauth(400, "temporarily_unavailable"), RenewalCause::Temporary,
        {"Xero could not renew the token now (HTTP 400): temporarily_unavailable"});
    row("xero 429", "xero", oauth(429, "rate_limited"), RenewalCause::Temporary, {"HTTP 429", "rate_limited"});
    // An HTML 503 carries no OAuth error and is reported as no explanation given; the empty 400 in
    // the next row is quoted as "an empty body" and, lacking an OAuth error, is Temporary.
    row("xero 503 html", "xero", Reply::raw(503, "<html>busy</html>", "text/html"), RenewalCause::Temporary,
        {"Xero could not renew the token now (HTTP 503): no explanation given"});
    // No OAuth error object: the way to Xero failed, not the grant.
    row("xero 400 without a code", "xero", Reply::raw(400, ""), RenewalCause::Temporary,
        {"Xero answered HTTP 400 without an OAuth error, beginning \"an empty body\""});
    // A dropped connection after the request went out leaves the Xero set InDoubt.
    row("xero answer lost", "xero", dropped, RenewalCause::InDoubt,
        {"Xero did not answer before the connection closed"});
    // Nothing listens at the port, so no reply is installed; the cause is Temporary and no request
    // reaches the server.
    QTest::addRow("xero connection refused") << "xero" << Reply() << true << int(RenewalCause::Temporary)
                                             << QStringList{QStringLiteral("Xero could not be reached: ")};
    // A yes that cannot be taken: Xero may have rotated already.
    row("xero not JSON", "xero", Reply::raw(200, "<html>oops</html>"), RenewalCause::InDoubt,
        {"Xero's answer could not be read as tokens"});
    // Valid JSON that is not an object still cannot be read as tokens.
    row("xero JSON array", "xero", Reply::raw(200, "[{\"access_token\":\"fake\"}]"), RenewalCause::InDoubt,
        {"Xero's answer could not be read as tokens"});
    // A 200 answer larger than the read limit is not read, and the set is in doubt.
    row("xero huge body", "xero", Reply::raw(200, huge), RenewalCause::InDoubt,
        {"Xero answered, but its answer was not read: The server's reply was larger than 1024 KiB and was not read"});
    // An access_token that is not a string counts as no access token.
    row("xero access token not a string", "xero",
        Reply::raw(200, "{\"access_token\": 12345, \"refresh_token\": \"fake-r\"}"), RenewalCause::InDoubt,
        {"Xero's answer held no access token"});

    // The broker's own refusals are a person's job; the service's pass through.
    row("broker 401", "deputy", Reply::raw(401, ""), RenewalCause::AppCredentialsRefused,
        {"The broker for Deputy refused the API key (HTTP 401): no explanation given", "api-key set"});
    // The broker's own 401 and 403 are AppCredentialsRefused aimed at the API key, and the 401
    // message names the api-key set command.
    row("broker 403 with error", "qbo", oauth(403, "key_revoked"), RenewalCause::AppCredentialsRefused,
        {"refused the API key (HTTP 403): key_revoked"});
    // 402 means the broker account needs a person: the message takes the error member of a JSON
    // body, a plain body as it is, or no explanation given when empty.
    row("broker 402 with error", "qbo", Reply::raw(402, "{\"error\": \"Subscription has lapsed\"}"),
        RenewalCause::AppCredentialsRefused,
        {"The broker for QuickBooks Online needs a person to act on its account (HTTP 402): Subscription has lapsed"});
    row("broker 402 plain text", "deputy", Reply::raw(402, "Payment required"), RenewalCause::AppCredentialsRefused,
        {"(HTTP 402): Payment required"});
    row("broker 402 empty body", "qbo", Reply::raw(402, ""), RenewalCause::AppCredentialsRefused,
        {"(HTTP 402): no explanation given"});
    // OAuth errors the broker passes on are judged like the service's own, with the message naming
    // the service as reached through the broker.
    row("broker passes on invalid_grant", "qbo", oauth(400, "invalid_grant", "Incorrect Token type"),
        RenewalCause::NeedsReconnect,
        {"QuickBooks Online (through the broker) refused the refresh token (HTTP 400): invalid_grant: Incorrect "
         "Token type"});
    row("broker passes on invalid_client", "qbo", oauth(400, "invalid_client"), RenewalCause::AppCredentialsRefused,
        {"QuickBooks Online (through the broker) refused the app's client ID or secret"});
    // Without an OAuth error a broker 400 is Temporary, and the message says there is no reason to
    // sign in again.
    row("broker 400 without a code", "deputy", Reply::raw(400, "bad"), RenewalCause::Temporary,
        {"The broker for Deputy answered HTTP 400 without an OAuth error, beginning \"bad\"",
         "no reason to sign in again"});
    // Server errors and rate limits from the broker are Temporary.
    row("broker 500", "qbo", Reply::raw(500, "upstream down"), RenewalCause::Temporary,
        {"The broker for QuickBooks Online could not renew the token now (HTTP 500): upstream down"});
    row("broker 429", "deputy", Reply::raw(429, ""), RenewalCause::Temporary, {"(HTTP 429)"});
    // A lost broker answer is InDoubt, just as for Xero.
    row("broker answer lost", "qbo", dropped, RenewalCause::InDoubt,
        {"The broker for QuickBooks Online did not answer before the connection closed"});
    // The broker's refused connection is Temporary, the message beginning with the service the
    // broker renews for.
    QTest::addRow("broker connection refused")
        << "deputy" << Reply() << true << int(RenewalCause::Temporary)
        << QStringList{QStringLiteral("The broker for Deputy could not be reached: ")};
    // A success status with a form-style body, or with an empty access token as in the next row,
    // leaves the set in doubt.
    row("broker not JSON", "qbo", Reply::raw(200, "access_token=fake"), RenewalCause::InDoubt,
        {"The broker for QuickBooks Online sent an answer that could not be read as tokens"});
    row("broker access token empty", "qbo", Reply::json(200, tokens(QString())), RenewalCause::InDoubt,
        {"sent an answer without an access token"});
}

void tst_TokenRefresher::failedReplyChangesNothing()
{
    QFETCH(QString, service);
    QFETCH(StandInServer::Reply, reply);
    QFETCH(bool, refused);
    QFETCH(int, cause);
    QFETCH(QStringList, words);

    QString broker = brokerUrl();
    if (refused) {
        // Both the Xero URL and the broker URL move to the closed port, so either service's
        // attempt is refused.
        const QString base = QStringLiteral("http://127.0.0.1:%1").arg(closedPort());
        m_refresher->setXeroTokenUrl(QUrl(base + QString::fromLatin1(kXeroPath)));
        broker = base + QStringLiteral("/v1/broker");
    } else {
        // The standing reply sits on the path the row's service posts to.
        m_server->setStanding(service == QLatin1String("xero") ? kXeroPath : kBrokerPath, reply);
    }
    qputenv("XERO_CLIENT_ID", "env-id");

    // What the file holds before the attempt, compared afterwards with both the file and the
    // in-memory list.
    const QList<ClientProfile> before = m_temp->fileContent();
    QSignalSpy changed(m_temp->store(), &CredentialStore::storeChanged);
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, broker);
    // Nothing is emitted before the answer arrives, unlike the failures in failsBeforeSending.
    QCOMPARE(outcome.total(), 0);
    QTRY_COMPARE(outcome.total(), 1);

    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.failed.first().at(0).toString(), QStringLiteral("Acme"));
    QCOMPARE(outcome.failed.first().at(1).toString(), service);
    QCOMPARE(int(outcome.cause()), cause);
    for (const QString &word : std::as_const(words))
        QVERIFY2(outcome.message().contains(word), qPrintable(outcome.message()));
    // A failed renewal emits no storeChanged and leaves file and memory as they were.
    QCOMPARE(changed.count(), 0);
    QCOMPARE(m_temp->fileContent(), before);
    QCOMPARE(m_temp->store()->clients(), before);
    // Exactly one request went out, whatever became of it.
    QCOMPARE(m_server->requestCount(), refused ? 0 : 1);
    // The renewal log keeps the cause, for the operator's status report.
    bool recorded = false;
    // lastRenewals is called with a null error pointer; the entry for Acme and this service must
    // carry the expected cause.
    for (const CredentialStore::RenewalRecord &record : m_temp->store()->lastRenewals(nullptr)) {
        if (record.client == QLatin1String("Acme") && record.service == service) {
            QCOMPARE(int(record.cause), cause);
            recorded = true;
        }
    }
    QVERIFY(recorded);
}

void tst_TokenRefresher::redirectElsewhereIsRefused_data()
{
    QTest::addColumn<QString>("service");
    QTest::addRow("xero") << QStringLiteral("xero");
    QTest::addRow("broker") << QStringLiteral("deputy");
}

// A redirect must not carry the refresh token (or the client secret and API
// key) to another server, whatever the status code asks for.
void tst_TokenRefresher::redirectElsewhereIsRefused()
{
    QFETCH(QString, service);
    StandInServer elsewhere;
    QVERIFY(elsewhere.start());
    // The other server answers any request with a valid token reply, so following the redirect
    // would have ended in success.
    elsewhere.setFallback([](const StandInServer::Request &) {
        return StandInServer::Reply::json(200, tokens(QStringLiteral("fake-stolen-access"), QString()));
    });
    const QByteArray path = service == QLatin1String("xero") ? QByteArray(kXeroPath) : QByteArray(kBrokerPath);
    // A 307 asks the client to repeat the same method and body at the new Location, which here
    // names the other server.
    StandInServer::Reply redirect = StandInServer::Reply::raw(307, QByteArray());
    redirect.headers.append({"Location", elsewhere.baseUrl().toUtf8() + path});
    m_server->setStanding(path, redirect);
    qputenv("XERO_CLIENT_ID", "env-id");

    const QList<ClientProfile> before = m_temp->fileContent();
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.failed.count(), 1);
    // The other server saw no request, and the store is unchanged.
    QCOMPARE(elsewhere.requestCount(), 0);
    QCOMPARE(m_temp->fileContent(), before);
}

// "Acme" and "acme" are two clients: renewing "acme" must touch acme's set only.
void tst_TokenRefresher::exactNameWinsOverCaseTwin()
{
    // The lowercase twin gets its own deputy set, seeded under a different label.
    m_temp->seed(QStringLiteral("acme"), {{QStringLiteral("deputy"), fullCredential(QStringLiteral("twin-deputy"))}});
    // clientForListedName tells the two names apart, as its results for Acme and acme below show.
    const ClientProfile acmeBefore = *m_temp->store()->clientForListedName(QStringLiteral("Acme"));
    m_server->setStanding(kBrokerPath, StandInServer::Reply::json(200, tokens(QStringLiteral("fake-new-access"))));

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("acme"), QStringLiteral("deputy"), brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.ok.count(), 1);
    // The refresh token sent is the twin's, so the exact name was chosen over the case-insensitive
    // match.
    QVERIFY(m_server->requests(kBrokerPath).first().json().value(QStringLiteral("refresh_token"))
            == fullCredential(QStringLiteral("twin-deputy")).refreshToken);
    QVERIFY(m_temp->store()
                ->clientForListedName(QStringLiteral("acme"))
                ->services.value(QStringLiteral("deputy"))
                .accessToken
            == QStringLiteral("fake-new-access"));
    // Acme's profile is exactly as before.
    QCOMPARE(*m_temp->store()->clientForListedName(QStringLiteral("Acme")), acmeBefore);
}

void tst_TokenRefresher::xeroReplyIsStored_data()
{
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<int>("expiresIn");

    // A reply with every member a Xero renewal stores; expires_in of 1800 seconds sets the expiry
    // half an hour after the renewal.
    QJsonObject full = tokens(QStringLiteral("fake-new-access"), QStringLiteral("fake-new-refresh"));
    full.insert(QStringLiteral("expires_in"), 1800);
    full.insert(QStringLiteral("scope"), QStringLiteral("accounting.transactions offline_access"));
    full.insert(QStringLiteral("token_type"), QStringLiteral("Bearer"));
    full.insert(QStringLiteral("id_token"), QStringLiteral("fake-new-id"));
    QTest::addRow("every member") << full << 1800;
    // With no expires_in the expected expiry is the moment of renewal, inside the window measured
    // around the call.
    QTest::addRow("access token only") << tokens(QStringLiteral("fake-new-access")) << 0;
    QJsonObject odd = tokens(QStringLiteral("fake-new-access"));
    odd.insert(QStringLiteral("expires_in"), QStringLiteral("1800"));
    odd.insert(QStringLiteral("scope"), 5);
    // expires_in as a string and scope as a number are ignored: the expiry falls at the renewal
    // time and scope is stored empty.
    QTest::addRow("members of the wrong type count as absent") << odd << 0;
}

void tst_TokenRefresher::xeroReplyIsStored()
{
    QFETCH(QJsonObject, reply);
    QFETCH(int, expiresIn);

    qputenv("XERO_CLIENT_ID", "env-id");
    m_server->setStanding(kXeroPath, StandInServer::Reply::json(200, reply));
    const ServiceCredential old = m_temp->stored(QStringLiteral("Acme"), QStringLiteral("xero"));
    const ClientProfile before = *m_temp->store()->findClient(QStringLiteral("Acme"));

    QStringList order;
    QObject scope;
    // The local QObject is the context of these connections, so they are dropped when it is
    // destroyed at the end of the test and never reach the order list afterwards.
    connect(m_temp->store(), &CredentialStore::clientsChanged, &scope, [&order] { order << QStringLiteral("row"); });
    connect(m_temp->store(), &CredentialStore::storeChanged, &scope, [&order] { order << QStringLiteral("stored"); });
    connect(m_refresher.get(), &TokenRefresher::refreshSuccess, &scope,
            [&order] { order << QStringLiteral("refreshSuccess"); });
    Outcome outcome(m_refresher.get());
    // The window opens a second early to allow for an expiry stored to the whole second, and
    // closes once the answer has been handled.
    const QDateTime earliest = QDateTime::currentDateTimeUtc().addSecs(expiresIn - 1);
    // ACME finds Acme, and the success signal repeats the caller's spelling.
    m_refresher->refreshTokens(QStringLiteral("ACME"), QStringLiteral("xero"), QString());
    QTRY_COMPARE(outcome.total(), 1);
    const QDateTime latest = QDateTime::currentDateTimeUtc().addSecs(expiresIn);

    QCOMPARE(outcome.message(), QString());
    QCOMPARE(outcome.ok.first().at(0).toString(), QStringLiteral("ACME"));
    QCOMPARE(outcome.ok.first().at(1).toString(), QStringLiteral("xero"));
    // clientsChanged fires before storeChanged, and both before refreshSuccess.
    QCOMPARE(order, (QStringList{QStringLiteral("row"), QStringLiteral("stored"), QStringLiteral("refreshSuccess")}));

    const ServiceCredential now = m_temp->stored(QStringLiteral("Acme"), QStringLiteral("xero"));
    ServiceCredential expected = old;
    // A Xero answer replaces the access token, scope, token type and ID token, empty where a
    // member is absent or of another type; the refresh token changes only when the answer holds
    // one.
    expected.accessToken = reply.value(QStringLiteral("access_token")).toString();
    if (reply.contains(QStringLiteral("refresh_token")))
        expected.refreshToken = reply.value(QStringLiteral("refresh_token")).toString();
    expected.scope = reply.value(QStringLiteral("scope")).toString();
    expected.tokenType = reply.value(QStringLiteral("token_type")).toString();
    expected.idToken = reply.value(QStringLiteral("id_token")).toString();
    // The expiry is copied from the stored value here and checked separately below.
    expected.expiresAt = now.expiresAt;
    QCOMPARE(now, expected);

    // The expiry is written in UTC, ending in Z.
    QVERIFY2(now.expiresAt.endsWith(QLatin1Char('Z')), qPrintable(now.expiresAt));
    const QDateTime expiry = QDateTime::fromString(now.expiresAt, Qt::ISODate);
    QVERIFY2(expiry >= earliest && expiry <= latest, qPrintable(now.expiresAt));

    // The client's other sets are as they were, in memory and in the file.
    ClientProfile after = *m_temp->store()->findClient(QStringLiteral("Acme"));
    after.services.remove(QStringLiteral("xero"));
    ClientProfile unchanged = before;
    unchanged.services.remove(QStringLiteral("xero"));
    QCOMPARE(after, unchanged);
    // The file matches what the store holds in memory.
    QCOMPARE(m_temp->fileContent(), m_temp->store()->clients());
}

void tst_TokenRefresher::brokerExpiry_data()
{
    QTest::addColumn<QByteArray>("members"); // JSON object text merged into the reply
    QTest::addColumn<QString>("expected");   // empty: "inSeconds" from now, in UTC
    QTest::addColumn<int>("inSeconds");

    // The expiry the seeded deputy set already holds; rows expecting it show the stored value was
    // kept.
    const QString kept = QStringLiteral("2020-01-01T00:00:00Z");
    // Seconds since the epoch, the value rows put in expires_unix.
    const qint64 seconds = 1956528000;
    // expires_unix is stored as local time without a zone, formatted here the same way.
    const QString local = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime).toString(Qt::ISODate);
    // A non-numeric expires_unix comes out as the epoch in local time rather than keeping the
    // stored expiry.
    const QString epochLocal = QDateTime::fromSecsSinceEpoch(0, Qt::LocalTime).toString(Qt::ISODate);

    // An expires_at string is stored as given, with its Z, its offset or no zone.
    QTest::addRow("expires_at UTC") << QByteArray(R"({"expires_at": "2031-05-06T07:08:09Z"})") << "2031-05-06T07:08:09Z"
                                    << 0;
    QTest::addRow("expires_at with offset")
        << QByteArray(R"({"expires_at": "2031-05-06T07:08:09+02:00"})") << "2031-05-06T07:08:09+02:00" << 0;
    QTest::addRow("expires_at local") << QByteArray(R"({"expires_at": "2031-05-06T07:08:09"})") << "2031-05-06T07:08:09"
                                      << 0;
    // Milliseconds are dropped while the zone is kept.
    QTest::addRow("expires_at milliseconds dropped")
        << QByteArray(R"({"expires_at": "2031-05-06T07:08:09.750Z"})") << "2031-05-06T07:08:09Z" << 0;
    // expires_at, when present at all, decides alone: unreadable text or a number keeps the stored
    // expiry and the other members are ignored.
    QTest::addRow("expires_at first, even unparsable")
        << QByteArray(R"({"expires_at": "next tuesday", "expires_unix": 1956528000, "expires_in": 60})") << kept << 0;
    QTest::addRow("expires_at of another type")
        << QByteArray(R"({"expires_at": 1956528000, "expires_in": 60})") << kept << 0;
    // Without expires_at, expires_unix wins over expires_in.
    QTest::addRow("expires_unix local") << QByteArray(R"({"expires_unix": 1956528000, "expires_in": 60})") << local
                                        << 0;
    QTest::addRow("expires_unix not integral") << QByteArray(R"({"expires_unix": "soon"})") << epochLocal << 0;
    // expires_in counts from the renewal, stored in UTC.
    QTest::addRow("expires_in from now") << QByteArray(R"({"expires_in": 3600})") << QString() << 3600;
    // A fractional expires_in acts as zero, putting the expiry at the renewal time.
    QTest::addRow("expires_in not integral") << QByteArray(R"({"expires_in": 1.5})") << QString() << 0;
    // Unlike a Xero answer, a broker answer with no expiry at all leaves the stored one in place.
    QTest::addRow("no expiry keeps stored") << QByteArray("{}") << kept << 0;
}

void tst_TokenRefresher::brokerExpiry()
{
    QFETCH(QByteArray, members);
    QFETCH(QString, expected);
    QFETCH(int, inSeconds);

    QJsonObject reply = tokens(QStringLiteral("fake-new-access"));
    // The row's members are laid over a reply that already carries an access token.
    const QJsonObject extra = QJsonDocument::fromJson(members).object();
    for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
        reply.insert(it.key(), it.value());
    m_server->setStanding(kBrokerPath, StandInServer::Reply::json(200, reply));

    Outcome outcome(m_refresher.get());
    const QDateTime earliest = QDateTime::currentDateTimeUtc().addSecs(inSeconds - 1);
    m_refresher->refreshTokens(QStringLiteral("Acme"), QStringLiteral("deputy"), brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    const QDateTime latest = QDateTime::currentDateTimeUtc().addSecs(inSeconds);
    QCOMPARE(outcome.message(), QString());

    const QString expiresAt = m_temp->stored(QStringLiteral("Acme"), QStringLiteral("deputy")).expiresAt;
    if (!expected.isEmpty()) {
        QCOMPARE(expiresAt, expected);
    } else {
        QVERIFY2(expiresAt.endsWith(QLatin1Char('Z')), qPrintable(expiresAt));
        const QDateTime expiry = QDateTime::fromString(expiresAt, Qt::ISODate);
        QVERIFY2(expiry >= earliest && expiry <= latest, qPrintable(expiresAt));
    }
    // When only expires_unix set the expiry, the stored text must have no zone suffix.
    if (extra.contains(QStringLiteral("expires_unix")) && !extra.contains(QStringLiteral("expires_at"))) {
        static const QRegularExpression noZone(QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d$"));
        QVERIFY2(noZone.match(expiresAt).hasMatch(), qPrintable(expiresAt));
    }
}

void tst_TokenRefresher::brokerReplyIsStored_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QJsonObject>("reply");
    QTest::addColumn<QString>("endpoint");
    QTest::addColumn<QString>("realmId");

    // A broker reply with every member; scope, token_type and id_token are not stored from it.
    QJsonObject everything = tokens(QStringLiteral("fake-new-access"), QStringLiteral("fake-new-refresh"));
    everything.insert(QStringLiteral("endpoint"), QStringLiteral("https://new.deputy.example"));
    everything.insert(QStringLiteral("realmId"), QStringLiteral("realm-new"));
    everything.insert(QStringLiteral("scope"), QStringLiteral("ignored"));
    everything.insert(QStringLiteral("token_type"), QStringLiteral("ignored"));
    everything.insert(QStringLiteral("id_token"), QStringLiteral("ignored"));
    // deputy takes the new endpoint and keeps its realm; qbo, in the next row, takes realmId and
    // keeps its endpoint.
    QTest::addRow("deputy takes endpoint only") << "deputy" << everything << "https://new.deputy.example"
                                                << "deputy-realm";
    QTest::addRow("qbo takes realmId only") << "qbo" << everything << "qbo-endpoint"
                                            << "realm-new";
    // A reply with only an access token leaves every other field as seeded.
    QTest::addRow("tokens only") << "qbo" << tokens(QStringLiteral("fake-new-access")) << "qbo-endpoint"
                                 << "qbo-realm";
    QJsonObject wrongTypes = tokens(QStringLiteral("fake-new-access"));
    // A numeric endpoint and a null refresh_token are ignored, so both stored values remain.
    wrongTypes.insert(QStringLiteral("endpoint"), 42);
    wrongTypes.insert(QStringLiteral("refresh_token"), QJsonValue::Null);
    QTest::addRow("deputy endpoint of another type is ignored") << "deputy" << wrongTypes << "deputy-endpoint"
                                                                << "deputy-realm";
}

void tst_TokenRefresher::brokerReplyIsStored()
{
    QFETCH(QString, service);
    QFETCH(QJsonObject, reply);
    QFETCH(QString, endpoint);
    QFETCH(QString, realmId);

    m_server->setStanding(kBrokerPath, StandInServer::Reply::json(200, reply));
    const ClientProfile before = *m_temp->store()->findClient(QStringLiteral("Acme"));

    QStringList order;
    QObject scope;
    connect(m_temp->store(), &CredentialStore::clientsChanged, &scope, [&order] { order << QStringLiteral("row"); });
    connect(m_temp->store(), &CredentialStore::storeChanged, &scope, [&order] { order << QStringLiteral("stored"); });
    connect(m_refresher.get(), &TokenRefresher::refreshSuccess, &scope,
            [&order] { order << QStringLiteral("refreshSuccess"); });
    Outcome outcome(m_refresher.get());
    // Lowercase acme finds Acme here, and the success signal carries acme.
    m_refresher->refreshTokens(QStringLiteral("acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.message(), QString());
    QCOMPARE(outcome.ok.first().at(0).toString(), QStringLiteral("acme"));
    QCOMPARE(order, (QStringList{QStringLiteral("row"), QStringLiteral("stored"), QStringLiteral("refreshSuccess")}));

    // Only the access token, and where given the refresh token, endpoint or realm, may differ from
    // the set before.
    ServiceCredential expected = before.services.value(service);
    expected.accessToken = QStringLiteral("fake-new-access");
    if (reply.value(QStringLiteral("refresh_token")).isString())
        expected.refreshToken = reply.value(QStringLiteral("refresh_token")).toString();
    expected.endpoint = endpoint;
    expected.realmId = realmId;
    ClientProfile expectedClient = before;
    expectedClient.services.insert(service, expected);
    QCOMPARE(*m_temp->store()->findClient(QStringLiteral("Acme")), expectedClient);
    QCOMPARE(m_temp->fileContent(), m_temp->store()->clients());
}

void tst_TokenRefresher::storeChangesWhileInFlight_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("change");
    QTest::addColumn<QString>("message"); // empty: the renewal succeeds

    // Each change is tried against one Xero renewal and one broker renewal.
    for (const QString &service : {QStringLiteral("xero"), QStringLiteral("deputy")}) {
        // Returns the row so the change and message columns can be streamed after the service.
        const auto row = [&service](const char *what) -> QTestData & {
            return QTest::addRow("%s %s", qPrintable(service), what) << service;
        };
        // A client gone by the time the answer is read fails the renewal, whether removed here,
        // renamed, or removed through another store on the same file.
        row("client removed") << "remove"
                              << "Client disappeared during refresh";
        row("client renamed") << "rename"
                              << "Client disappeared during refresh";
        row("client removed by another program") << "remove elsewhere"
                                                 << "Client disappeared during refresh";
        // A client still present but without the set fails with the same message as a set never
        // stored.
        row("set removed") << "drop set" << QStringLiteral("No %1 credentials for Acme").arg(service);
        row("set removed by another program")
            << "drop set elsewhere" << QStringLiteral("No %1 credentials for Acme").arg(service);
        // A closed database makes the save fail after a successful answer.
        row("database closed") << "close"
                               << "Failed to save refreshed credentials: Credential database is not open";
        // A set another program added to the file meanwhile must still be there after the new
        // tokens are saved.
        row("set added by another program survives") << "add set elsewhere" << QString();
    }
}

void tst_TokenRefresher::storeChangesWhileInFlight()
{
    QFETCH(QString, service);
    QFETCH(QString, change);
    QFETCH(QString, message);

    qputenv("XERO_CLIENT_ID", "env-id");
    QJsonObject reply = tokens(QStringLiteral("fake-new-access"), QStringLiteral("fake-new-refresh"));
    reply.insert(QStringLiteral("expires_in"), 60);
    m_server->setStanding(service == QLatin1String("xero") ? kXeroPath : kBrokerPath,
                          StandInServer::Reply::json(200, reply));

    // A second store loaded from the same file acts as another program.
    CredentialStore elsewhere;
    QString error;
    QVERIFY2(elsewhere.loadFromFile(m_temp->path(), &error), qPrintable(error));

    // The change lands after the request left and before its answer is read.
    QObject scope;
    // Runs when the server receives the request, taking a copy of Acme first for the changes that
    // rewrite it.
    connect(m_server.get(), &StandInServer::requestReceived, &scope, [&] {
        QString error;
        ClientProfile acme = *m_temp->store()->findClient(QStringLiteral("Acme"));
        if (change == QLatin1String("remove")) {
            m_temp->store()->removeClient(QStringLiteral("Acme"), &error);
        } else if (change == QLatin1String("rename")) {
            // A rename is the same sets added under a new name and the old name removed.
            m_temp->store()->addOrUpdateClient(ClientProfile{QStringLiteral("Acme Holdings"), acme.services}, &error);
            m_temp->store()->removeClient(QStringLiteral("Acme"), &error);
        } else if (change == QLatin1String("remove elsewhere")) {
            elsewhere.removeClient(QStringLiteral("Acme"), &error);
        } else if (change == QLatin1String("drop set")) {
            acme.services.remove(service);
            m_temp->store()->addOrUpdateClient(acme, &error);
        } else if (change == QLatin1String("drop set elsewhere")) {
            acme.services.remove(service);
            elsewhere.addOrUpdateClient(acme, &error);
        } else if (change == QLatin1String("close")) {
            m_temp->store()->close();
        } else if (change == QLatin1String("add set elsewhere")) {
            acme.services.insert(QStringLiteral("payroll"), fullCredential(QStringLiteral("payroll")));
            elsewhere.addOrUpdateClient(acme, &error);
        }
    });

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    // File content once the renewal has finished, whatever the change did.
    const QList<ClientProfile> afterChange = m_temp->fileContent();

    if (message.isEmpty()) {
        QCOMPARE(outcome.message(), QString());
        const ServiceCredential now = m_temp->stored(QStringLiteral("Acme"), service);
        QCOMPARE(now.accessToken, QStringLiteral("fake-new-access"));
        // The payroll set written through the other store survives the save, in memory and in the
        // file.
        QVERIFY(m_temp->store()->findClient(QStringLiteral("Acme"))->services.contains(QStringLiteral("payroll")));
        QCOMPARE(m_temp->store()->clients(), afterChange);
        return;
    }
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.message(), message);
    // No failed case may leave the new access token in any client's set in the file, a renamed
    // client's included.
    for (const ClientProfile &client : afterChange) {
        for (const ServiceCredential &set : client.services)
            QVERIFY2(set.accessToken != QLatin1String("fake-new-access"), qPrintable(client.name));
    }
    // The renamed client keeps the credentials Acme was seeded with.
    if (change == QLatin1String("rename"))
        QCOMPARE(m_temp->stored(QStringLiteral("Acme Holdings"), service), fullCredential(service));
}

void tst_TokenRefresher::overlappingRenewalsKeepTheirOwnClient_data()
{
    QTest::addColumn<QString>("firstClient");
    QTest::addColumn<QString>("firstService");
    QTest::addColumn<QString>("secondClient");
    QTest::addColumn<QString>("secondService");

    // Pairs of renewals started together: different clients on the same path, Xero and broker
    // mixed, and two services of one client.
    QTest::addRow("two clients, both broker") << "Acme"
                                              << "deputy"
                                              << "Beta"
                                              << "deputy";
    QTest::addRow("two clients, xero and broker") << "Beta"
                                                  << "xero"
                                                  << "Acme"
                                                  << "qbo";
    QTest::addRow("two clients, both xero") << "Acme"
                                            << "xero"
                                            << "Beta"
                                            << "xero";
    QTest::addRow("one client, two services") << "Acme"
                                              << "xero"
                                              << "Acme"
                                              << "deputy";
}

void tst_TokenRefresher::overlappingRenewalsKeepTheirOwnClient()
{
    QFETCH(QString, firstClient);
    QFETCH(QString, firstService);
    QFETCH(QString, secondClient);
    QFETCH(QString, secondService);

    qputenv("XERO_CLIENT_ID", "env-id");
    // Each answer names the refresh token it was asked with.
    m_server->setFallback([](const StandInServer::Request &request) {
        // The answer is built from the refresh token in the request, read from the JSON body for
        // the broker or from the form for Xero, so each stored answer shows which request it came
        // from.
        QString refreshToken = request.json().value(QStringLiteral("refresh_token")).toString();
        if (refreshToken.isEmpty())
            refreshToken = request.formBody().queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
        return StandInServer::Reply::json(200, tokens(QStringLiteral("new-for-") + refreshToken));
    });
    const ServiceCredential first = m_temp->stored(firstClient, firstService);
    const ServiceCredential second = m_temp->stored(secondClient, secondService);

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(firstClient, firstService, brokerUrl());
    // The second renewal starts before the first has an answer; neither emits until the replies
    // arrive.
    m_refresher->refreshTokens(secondClient, secondService, brokerUrl());
    QCOMPARE(outcome.total(), 0);
    QTRY_COMPARE(outcome.total(), 2);
    QCOMPARE(outcome.ok.count(), 2);
    QCOMPARE(m_server->requestCount(), 2);

    QSet<QString> reported;
    // Emission order is not fixed, so the client and service pairs are compared as a set.
    for (const QList<QVariant> &emitted : outcome.ok)
        reported.insert(emitted.at(0).toString() + QLatin1Char('/') + emitted.at(1).toString());
    QCOMPARE(reported,
             (QSet<QString>{firstClient + QLatin1Char('/') + firstService,
                            secondClient + QLatin1Char('/') + secondService}));

    // Each set got the token made from its own refresh token.
    QCOMPARE(m_temp->stored(firstClient, firstService).accessToken, QStringLiteral("new-for-") + first.refreshToken);
    QCOMPARE(m_temp->stored(secondClient, secondService).accessToken, QStringLiteral("new-for-") + second.refreshToken);
    QCOMPARE(m_temp->fileContent(), m_temp->store()->clients());
}

void tst_TokenRefresher::unusableReplyFailsAndFreesTheSet_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<StandInServer::Reply>("reply");
    QTest::addColumn<QString>("message");

    // Two MiB, past the 1024 KiB read limit.
    const QByteArray huge(2 * 1024 * 1024, 'x');
    // An access token carrying CR LF and a further header line.
    const QJsonObject injected{{QStringLiteral("access_token"), QStringLiteral("fake\r\nX-Injected: 1")},
                               {QStringLiteral("refresh_token"), QStringLiteral("fake-next")}};
    for (const QString &service : {QStringLiteral("xero"), QStringLiteral("deputy")}) {
        const bool xero = service == QLatin1String("xero");
        // Start of each expected message: Xero by name, the broker by the service it renews for.
        const QString who = xero ? QStringLiteral("Xero") : QStringLiteral("The broker for Deputy");
        // The request went out and no answer came in time: the service may
        // have rotated the refresh token, so the set is in doubt.
        QTest::addRow("%s silent server", qPrintable(service)) << service << StandInServer::Reply::silent()
                                                               << who
                + QStringLiteral(" did not answer in time after the request went out (The server did not answer "
                                 "within 400 ms): the refresh token may have been renewed and the stored one "
                                 "replaced");
        // An error status with a body too large to read: 400 for Xero, 402 for the broker.
        QTest::addRow("%s endless error body", qPrintable(service))
            << service << StandInServer::Reply::raw(xero ? 400 : 402, huge)
            << who
                + QStringLiteral(" answered, but its answer was not read: The server's reply was larger than "
                                 "1024 KiB and was not read");
        // A token that would break a request's headers is refused instead of stored, with a
        // message that differs by service.
        QTest::addRow("%s header in a token", qPrintable(service))
            << service << StandInServer::Reply::json(200, injected)
            << (xero ? QStringLiteral("Xero returned a token with characters that cannot be sent in a request")
                     : QStringLiteral("The broker returned a token with characters that cannot be sent in a request"));
    }
}

void tst_TokenRefresher::unusableReplyFailsAndFreesTheSet()
{
    QFETCH(QString, service);
    QFETCH(StandInServer::Reply, reply);
    QFETCH(QString, message);

    qputenv("XERO_CLIENT_ID", "env-id");
    const QByteArray path = service == QLatin1String("xero") ? kXeroPath : kBrokerPath;
    // One queued reply serves this attempt; another is queued for the follow-up.
    m_server->enqueue(path, reply);
    // The 400 ms the silent row's message quotes, short so that row ends quickly.
    m_refresher->setRequestTimeout(400);
    const QList<ClientProfile> before = m_temp->fileContent();

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    // Ten seconds leaves room for the timeout row.
    QTRY_COMPARE_WITH_TIMEOUT(outcome.total(), 1, 10000);
    QCOMPARE(outcome.message(), message);
    // Nothing was stored from any of these replies.
    QCOMPARE(m_temp->fileContent(), before);

    // The failed renewal gave its lease back: the next one goes out at once.
    m_server->enqueue(path, StandInServer::Reply::json(200, tokens(QStringLiteral("fake-good-access"))));
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 2);
    QCOMPARE(outcome.ok.count(), 1);
    QCOMPARE(m_temp->stored(QStringLiteral("Acme"), service).accessToken, QStringLiteral("fake-good-access"));
}

void tst_TokenRefresher::sameSetTwiceSpendsTheTokenOnce()
{
    // The standing reply would answer a second request too, so a single request below shows the
    // two calls shared one.
    m_server->setStanding(
        kBrokerPath,
        StandInServer::Reply::json(200, tokens(QStringLiteral("fake-new-access"), QStringLiteral("fake-new-refresh"))));
    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), QStringLiteral("qbo"), brokerUrl());
    // The same set under another spelling, asked for while the first renewal is in flight.
    m_refresher->refreshTokens(QStringLiteral("acme"), QStringLiteral("qbo"), brokerUrl());
    QTRY_COMPARE(outcome.total(), 2);
    QCOMPARE(outcome.ok.count(), 2);
    // Each caller hears about its own request, under the name it used.
    QCOMPARE(outcome.ok.at(0).at(0).toString(), QStringLiteral("Acme"));
    QCOMPARE(outcome.ok.at(1).at(0).toString(), QStringLiteral("acme"));
    // Only one request spent the refresh token, and the rotated one was stored.
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(m_temp->stored(QStringLiteral("Acme"), QStringLiteral("qbo")).refreshToken,
             QStringLiteral("fake-new-refresh"));
}

// An ID stored without its secret never travels with the secret of the app
// the environment names: the renewal is refused before anything is sent.
void tst_TokenRefresher::secretOfAnotherAppIsNeverSent()
{
    // The environment names a different app, with its secret.
    qputenv("XERO_CLIENT_ID", "fake-other-app");
    qputenv("XERO_CLIENT_SECRET", "fake-other-secret");
    ServiceCredential set = fullCredential(QStringLiteral("own"));
    // The set keeps its own client ID but no secret.
    set.clientSecret.clear();
    m_temp->seed(QStringLiteral("Own"), {{QStringLiteral("xero"), set}});

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Own"), QStringLiteral("xero"), QString());
    // The refusal comes inside the call, with the cause that asks a person to act.
    QCOMPARE(outcome.failed.count(), 1);
    QCOMPARE(outcome.cause(), RenewalCause::AppCredentialsRefused);
    QVERIFY2(outcome.message().contains(QLatin1String("XERO_CLIENT_ID names another app")),
             qPrintable(outcome.message()));
    QCOMPARE(m_server->requestCount(), 0);
}

// The set's own ID and secret, with every character the encoding must get
// right, pass a token endpoint that authenticates the client as Xero does,
// with no environment variable set.
void tst_TokenRefresher::storedAppCredentialsPassAStrictEndpoint()
{
    // A secret with a space, a plus, a colon and a percent escape, all of which the form encoding
    // has to carry intact.
    const QString secret = QStringLiteral("fake s+cr:t%2B");
    RotatingTokenService service(QStringLiteral("fake-first-refresh"));
    // The service accepts only this client ID and secret.
    service.setClient(QStringLiteral("fake-app id"), secret);
    m_server->setFallback(service.handler());
    ServiceCredential set = fullCredential(QStringLiteral("strict"));
    set.clientId = QStringLiteral("fake-app id");
    set.clientSecret = secret;
    set.refreshToken = QStringLiteral("fake-first-refresh");
    m_temp->seed(QStringLiteral("Strict"), {{QStringLiteral("xero"), set}});

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Strict"), QStringLiteral("xero"), QString());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.message(), QString());
    // No client refusal and one granted renewal show the encoded pair arrived as stored.
    QCOMPARE(service.clientRefusals(), 0);
    QCOMPARE(service.grants(), 1);
    // The rotated refresh token the service now expects is the one stored.
    QCOMPARE(m_temp->stored(QStringLiteral("Strict"), QStringLiteral("xero")).refreshToken, service.liveRefreshToken());
}

void tst_TokenRefresher::lostAnswerSendsOnceAndIsRecovered_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<qint64>("graceMs");
    QTest::addColumn<bool>("recovers");

    // Thirty minutes during which the service still accepts the old refresh token; with zero it
    // does not.
    QTest::addRow("xero within its grace window") << "xero" << qint64(30 * 60 * 1000) << true;
    QTest::addRow("xero after the grace window") << "xero" << qint64(0) << false;
    QTest::addRow("broker") << "qbo" << qint64(0) << false;
}

// The service rotates the token and the connection closes before its answer:
// Qt would send the request again on its own, and a service that detects
// reuse would then revoke the grant. One request goes out; the attempt is in
// doubt; the next renewal sends the stored token once more.
void tst_TokenRefresher::lostAnswerSendsOnceAndIsRecovered()
{
    QFETCH(QString, service);
    QFETCH(qint64, graceMs);
    QFETCH(bool, recovers);

    const ServiceCredential before = m_temp->stored(QStringLiteral("Acme"), service);
    RotatingTokenService tokens(before.refreshToken);
    tokens.setGraceMs(graceMs);
    // After the first rotation the service drops the connection instead of answering.
    tokens.setDropAfterRotating(1);
    m_server->setFallback(tokens.handler());

    Outcome outcome(m_refresher.get());
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 1);
    QCOMPARE(outcome.cause(), RenewalCause::InDoubt);
    // One request and one grant: the lost answer was not sent again.
    QCOMPARE(m_server->requestCount(), 1);
    QCOMPARE(tokens.grants(), 1);
    // The set is unchanged, still holding the token the service has already rotated away.
    QCOMPARE(m_temp->stored(QStringLiteral("Acme"), service), before);
    const QList<CredentialStore::RenewalRecord> records = m_temp->store()->lastRenewals(nullptr);
    // A single log record, in doubt, with its attempt time.
    QCOMPARE(records.size(), 1);
    QCOMPARE(records.first().cause, RenewalCause::InDoubt);
    QVERIFY(records.first().renewedAt.isValid());

    // The next renewal sends the stored, old refresh token once more.
    m_refresher->refreshTokens(QStringLiteral("Acme"), service, brokerUrl());
    QTRY_COMPARE(outcome.total(), 2);
    QCOMPARE(m_server->requestCount(), 2);
    if (recovers) {
        QCOMPARE(outcome.ok.count(), 1);
        // Within grace the old token is accepted and the newly rotated one stored.
        QCOMPARE(m_temp->stored(QStringLiteral("Acme"), service).refreshToken, tokens.liveRefreshToken());
        return;
    }
    // Without grace the old token is refused: the second failure asks for a reconnect and says the
    // earlier answer was lost.
    QCOMPARE(outcome.failed.count(), 2);
    QCOMPARE(outcome.cause(), RenewalCause::NeedsReconnect);
    const QString message = outcome.failed.last().at(2).toString();
    QVERIFY2(message.contains(QLatin1String("was lost")), qPrintable(message));
}

QTEST_GUILESS_MAIN(tst_TokenRefresher)
#include "tst_tokenrefresher.moc"
