#include "skills/renewal/tokenreplyparser.h"

#include <QDateTime>
#include <QTest>

using skills::RenewalCause;
using skills::RequestSender;
using skills::TokenReply;
using skills::TokenReplyParser;

// The words of each message, and the store around the parser, are checked
// through the refresher in tst_tokenrefresher. Here: which cause each kind of
// reply comes to, where status, error code and transport disagree, and what a
// yes hands over to be written, against a fixed clock.

namespace {

const QDateTime kNow(QDate(2030, 1, 2), QTime(3, 4, 5), Qt::UTC);

// As RequestSender hands a reply over: Qt counts an HTTP error status as a
// network error too.
RequestSender::Answer answer(int status, const QByteArray &body)
{
    RequestSender::Answer answer;
    answer.httpStatus = status;
    answer.body = body;
    if (status >= 500)
        answer.networkError = QNetworkReply::UnknownServerError;
    else if (status >= 400)
        answer.networkError = QNetworkReply::UnknownContentError;
    return answer;
}

RequestSender::Answer transport(QNetworkReply::NetworkError error, bool stopped, bool timedOut, bool brokeOff,
                                int status = 0)
{
    RequestSender::Answer answer;
    answer.httpStatus = status;
    answer.networkError = error;
    answer.stopped = stopped;
    answer.timedOut = timedOut;
    answer.brokeOff = brokeOff;
    answer.error = QStringLiteral("as the network put it");
    return answer;
}

// The deadline ended a request whose body had been handed to the connection.
RequestSender::Answer sentThenTimedOut()
{
    RequestSender::Answer answer = transport(QNetworkReply::OperationCanceledError, true, true, false);
    answer.requestSent = true;
    return answer;
}

TokenReply parse(const QString &service, const RequestSender::Answer &reply)
{
    return service == QLatin1String("xero") ? TokenReplyParser::parseXeroReply(reply, kNow)
                                            : TokenReplyParser::parseBrokerReply(service, reply, kNow);
}

} // namespace

Q_DECLARE_METATYPE(RequestSender::Answer)

class tst_TokenReplyParser : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void cause_data();
    void cause();
    void pathFailureSaysWhatCame();
    void tokensTaken_data();
    void tokensTaken();
};

void tst_TokenReplyParser::cause_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<RequestSender::Answer>("reply");
    QTest::addColumn<RenewalCause>("cause");

    const QByteArray tokens = R"({"access_token": "fake-a", "refresh_token": "fake-r"})";
    const QByteArray grant = R"({"error": "invalid_grant"})";
    for (const char *service : {"xero", "qbo", "deputy"}) {
        const auto row = [service](const char *name) -> QTestData & {
            return QTest::addRow("%s: %s", service, name) << service;
        };
        row("200 with tokens") << answer(200, tokens) << RenewalCause::Renewed;
        row("204 without a body") << answer(204, QByteArray()) << RenewalCause::InDoubt;
        // Once the service said yes it may have rotated: a yes that cannot be
        // taken is in doubt, never a dead grant.
        row("200 not JSON") << answer(200, "access_token=fake-a") << RenewalCause::InDoubt;
        row("200 JSON null") << answer(200, "null") << RenewalCause::InDoubt;
        row("200 without access token") << answer(200, R"({"refresh_token": "fake-r"})") << RenewalCause::InDoubt;
        row("200 carrying an error object") << answer(200, grant) << RenewalCause::InDoubt;
        row("200 line break in the refresh token")
            << answer(200, R"({"access_token": "fake-a", "refresh_token": "fake\nX: 1"})") << RenewalCause::InDoubt;
        // The error code decides over the status wherever it means something.
        row("400 invalid_grant") << answer(400, grant) << RenewalCause::NeedsReconnect;
        row("503 invalid_grant") << answer(503, grant) << RenewalCause::NeedsReconnect;
        row("400 server_error") << answer(400, R"({"error": "server_error"})") << RenewalCause::Temporary;
        row("400 unauthorized_client") << answer(400, R"({"error": "unauthorized_client"})")
                                       << RenewalCause::AppCredentialsRefused;
        // Without one the status does.
        row("429 empty") << answer(429, QByteArray()) << RenewalCause::Temporary;
        row("502 HTML") << answer(502, "<html>bad gateway</html>") << RenewalCause::Temporary;
        // Only invalid_grant says the grant is dead: anything else that comes
        // back with a 4xx is the way to the service failing, and is retried.
        row("400 unknown code") << answer(400, R"({"error": "invalid_request"})") << RenewalCause::Temporary;
        row("400 error not a string") << answer(400, R"({"error": 5})") << RenewalCause::Temporary;
        row("404 a proxy's HTML page") << answer(404, "<html><title>404 Not Found</title></html>")
                                       << RenewalCause::Temporary;
        row("410 plain text") << answer(410, "Gone") << RenewalCause::Temporary;
        row("400 JSON without error") << answer(400, R"({"message": "bad request"})") << RenewalCause::Temporary;
        row("503 unknown code") << answer(503, R"({"error": "overloaded"})") << RenewalCause::Temporary;
        // Transport: nothing arrived, or something may have.
        row("connection refused") << transport(QNetworkReply::ConnectionRefusedError, false, false, false)
                                  << RenewalCause::Temporary;
        row("timed out before the request went out")
            << transport(QNetworkReply::OperationCanceledError, true, true, false) << RenewalCause::Temporary;
        row("timed out after the request went out") << sentThenTimedOut() << RenewalCause::InDoubt;
        row("closed before an answer") << transport(QNetworkReply::RemoteHostClosedError, false, false, false)
                                       << RenewalCause::InDoubt;
        row("broke off after its status")
            << transport(QNetworkReply::RemoteHostClosedError, false, false, true, 200) << RenewalCause::InDoubt;
        row("too large to read") << transport(QNetworkReply::OperationCanceledError, true, false, false)
                                 << RenewalCause::InDoubt;
    }

    // Xero's own statuses without a code: 401 is the app's credentials.
    QTest::addRow("xero: 401 empty") << "xero" << answer(401, QByteArray()) << RenewalCause::AppCredentialsRefused;
    QTest::addRow("xero: 401 invalid_grant") << "xero" << answer(401, grant) << RenewalCause::NeedsReconnect;
    QTest::addRow("xero: 403 empty") << "xero" << answer(403, QByteArray()) << RenewalCause::Temporary;
    QTest::addRow("xero: line break in the id token")
        << "xero" << answer(200, R"({"access_token": "fake-a", "id_token": "fake\r\nX: 1"})") << RenewalCause::InDoubt;
    // The broker's own 401, 402 and 403 are about its key or account, whatever
    // code came with them.
    for (const int status : {401, 402, 403}) {
        QTest::addRow("qbo: %d invalid_grant", status)
            << "qbo" << answer(status, grant) << RenewalCause::AppCredentialsRefused;
    }
    QTest::addRow("deputy: 404 empty") << "deputy" << answer(404, QByteArray()) << RenewalCause::Temporary;
    QTest::addRow("qbo: 400 invalid_grant passed on") << "qbo" << answer(400, grant) << RenewalCause::NeedsReconnect;
    // The broker hands back no id token; one it sends anyway is not looked at.
    QTest::addRow("deputy: line break in an id token")
        << "deputy" << answer(200, R"({"access_token": "fake-a", "id_token": "fake\r\nX: 1"})")
        << RenewalCause::Renewed;
}

void tst_TokenReplyParser::cause()
{
    QFETCH(QString, service);
    QFETCH(RequestSender::Answer, reply);
    QFETCH(RenewalCause, cause);

    const TokenReply parsed = parse(service, reply);
    QCOMPARE(skills::RenewalCauses::key(parsed.cause), skills::RenewalCauses::key(cause));
    QCOMPARE(parsed.failed(), cause != RenewalCause::Renewed);
    if (parsed.failed()) {
        // A failure carries words and nothing to write.
        QVERIFY(!parsed.error.isEmpty());
        QVERIFY(parsed.accessToken.isEmpty() && parsed.refreshToken.isEmpty() && parsed.expiresAt.isEmpty());
        QVERIFY(!parsed.setsTokenDetails && !parsed.setsEndpoint && !parsed.setsRealmId);
    } else {
        QCOMPARE(parsed.error, QString());
        QCOMPARE(parsed.accessToken, QStringLiteral("fake-a"));
    }
}

void tst_TokenReplyParser::pathFailureSaysWhatCame()
{
    // A proxy's page in the broker's place: the status and its first words,
    // never the advice to sign in again.
    const TokenReply parsed = parse(QStringLiteral("qbo"),
                                    answer(404,
                                           "<html><head><title>404 Not Found</title></head>"
                                           "<body><h1>Not Found</h1><p>nginx</p></body></html>"));
    QVERIFY2(parsed.error.contains(QLatin1String("HTTP 404")), qPrintable(parsed.error));
    QVERIFY2(parsed.error.contains(QLatin1String("404 Not Found Not Found nginx")), qPrintable(parsed.error));
    QVERIFY2(!parsed.error.contains(QLatin1String("Only a new sign-in")), qPrintable(parsed.error));
}

void tst_TokenReplyParser::tokensTaken_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("refreshToken"); // empty: the stored one stays
    QTest::addColumn<QString>("expiresAt");    // empty: the stored one stays
    QTest::addColumn<QStringList>("details");  // scope, token type, id token; empty: left alone
    QTest::addColumn<QString>("endpoint");     // "-": left alone
    QTest::addColumn<QString>("realmId");      // "-": left alone

    const QString in30 = QStringLiteral("2030-01-02T03:34:05Z");
    const QString keep = QStringLiteral("-");
    QTest::addRow("xero, every member")
        << "xero" << QByteArray(R"({"access_token": "fake-a", "refresh_token": "fake-r", "expires_in": 1800,
                         "scope": "offline_access", "token_type": "Bearer", "id_token": "fake-id"})")
        << "fake-r" << in30
        << QStringList{QStringLiteral("offline_access"), QStringLiteral("Bearer"), QStringLiteral("fake-id")} << keep
        << keep;
    // Xero's reply replaces the details as they are, missing ones with empty,
    // and an expiry it does not give is now.
    QTest::addRow("xero, access token alone")
        << "xero" << QByteArray(R"({"access_token": "fake-a"})") << QString() << "2030-01-02T03:04:05Z"
        << QStringList{QString(), QString(), QString()} << keep << keep;
    QTest::addRow("qbo, with realm and endpoint")
        << "qbo" << QByteArray(R"({"access_token": "fake-a", "refresh_token": "fake-r", "expires_in": 1800,
                         "realmId": "realm-2", "endpoint": "https://elsewhere.example", "scope": "ignored"})")
        << "fake-r" << in30 << QStringList() << keep << "realm-2";
    QTest::addRow("deputy, with realm and endpoint")
        << "deputy" << QByteArray(R"({"access_token": "fake-a", "realmId": "realm-2",
                         "endpoint": "https://deputy.example"})")
        << QString() << QString() << QStringList() << "https://deputy.example" << keep;
    QTest::addRow("deputy, endpoint emptied") << "deputy" << QByteArray(R"({"access_token": "fake-a", "endpoint": ""})")
                                              << QString() << QString() << QStringList() << QString() << keep;
    QTest::addRow("qbo, realm of another type") << "qbo" << QByteArray(R"({"access_token": "fake-a", "realmId": 42})")
                                                << QString() << QString() << QStringList() << keep << keep;
}

void tst_TokenReplyParser::tokensTaken()
{
    QFETCH(QString, service);
    QFETCH(QByteArray, body);
    QFETCH(QString, refreshToken);
    QFETCH(QString, expiresAt);
    QFETCH(QStringList, details);
    QFETCH(QString, endpoint);
    QFETCH(QString, realmId);

    const TokenReply parsed = parse(service, answer(200, body));
    QCOMPARE(parsed.error, QString());
    QCOMPARE(parsed.accessToken, QStringLiteral("fake-a"));
    QCOMPARE(parsed.refreshToken, refreshToken);
    QCOMPARE(parsed.expiresAt, expiresAt);
    QCOMPARE(parsed.setsTokenDetails, !details.isEmpty());
    if (!details.isEmpty())
        QCOMPARE((QStringList{parsed.scope, parsed.tokenType, parsed.idToken}), details);
    QCOMPARE(parsed.setsEndpoint, endpoint != QLatin1String("-"));
    if (parsed.setsEndpoint)
        QCOMPARE(parsed.endpoint, endpoint);
    QCOMPARE(parsed.setsRealmId, realmId != QLatin1String("-"));
    if (parsed.setsRealmId)
        QCOMPARE(parsed.realmId, realmId);
}

QTEST_GUILESS_MAIN(tst_TokenReplyParser)
#include "tst_tokenreplyparser.moc"
