/*
 * Runs ConnectionCheck and AppCredentialCheck against the loopback services that ServiceStandIns
 * starts, and checks the CheckResult each one emits. init starts those services, points
 * TALLYFORGE_ENDPOINTS at them, opens a TemporaryStore and builds a TokenRefresher over its
 * CredentialStore. cleanup takes these down in the reverse order and clears the variable. Each
 * test stores a ClientProfile for "Acme", may script one-off replies on the server, and runs a
 * check through run(). It then inspects the outcome, the message, the grant count and what the
 * store kept. Table columns use 0 for the server's own reply and -1 for silence.
 */
#include "skills/checks/appcredentialcheck.h"
#include "skills/checks/connectioncheck.h"
#include "skills/store/credentialstore.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/servicestandins.h"
#include "tests/support/temporarystore.h"

#include <QSignalSpy>
#include <QTest>

#include <memory>

using skills::AppCredentialCheck;
using skills::CheckResult;
using skills::ClientProfile;
using skills::ConnectionCheck;
using skills::CredentialStore;
using skills::ServiceCredential;
using skills::TokenRefresher;
using Outcome = skills::CheckResult::Outcome;

// Lets StandInServer::Reply be held in a QVariant, which signal spies and test data columns rely
// on.
Q_DECLARE_METATYPE(StandInServer::Reply)

namespace {

// init adds only kGoodToken to acceptedTokens. kStaleToken is never accepted, so rows that use it
// expect the check to try a renewal first.
const QString kGoodToken = QStringLiteral("fake-good-access");
const QString kStaleToken = QStringLiteral("fake-stale-access");

} // namespace

// Each check asks a loopback stand-in that answers as the real service does.
class tst_ConnectionCheck : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void outcomes_data();
    void outcomes();
    void singleXeroOrganisationIsStoredAsTenant();
    void appCredentials_data();
    void appCredentials();
    void passingCheckEndsATemporaryFailure_data();
    void passingCheckEndsATemporaryFailure();

private:
    // Starts the check for client "Acme" and returns the CheckResult from the third argument of
    // finished. When no signal or more than one arrives, it returns a NotChecked result with a
    // fixed message, so the caller's outcome comparison fails instead of reading an absent
    // argument.
    CheckResult run(ConnectionCheck &check, const QString &service);

    std::unique_ptr<ServiceStandIns> m_services;
    std::unique_ptr<TemporaryStore> m_temp;
    // Borrowed from m_temp in init; it is valid only while m_temp lives, and m_refresher holds the
    // same pointer.
    CredentialStore *m_store = nullptr;
    std::unique_ptr<TokenRefresher> m_refresher;
};

void tst_ConnectionCheck::init()
{
    m_services = std::make_unique<ServiceStandIns>();
    QVERIFY(m_services->start());
    // This is the only accepted token, so requests carrying any other access token are refused.
    m_services->acceptedTokens.insert(kGoodToken);
    // A single listed Xero organisation by default; singleXeroOrganisationIsStoredAsTenant appends
    // a second one.
    m_services->xeroTenants = {{QStringLiteral("0b7ee5a4-tenant-1"), QStringLiteral("Bakery Holdings")}};
    // The value comes from the running services, so both checks and the refresher resolve their
    // URLs to the loopback server rather than to built-in addresses.
    qputenv("TALLYFORGE_ENDPOINTS", m_services->endpoints().toUtf8());
    m_temp = std::make_unique<TemporaryStore>();
    // A failing check in init skips the test function and reports the store's own error text.
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_store = m_temp->store();
    m_refresher = std::make_unique<TokenRefresher>(m_store);
}

void tst_ConnectionCheck::cleanup()
{
    // The refresher is released before the store it points to, and the store pointer is cleared
    // before m_temp, which owns the store, is destroyed.
    m_refresher.reset();
    m_store = nullptr;
    m_temp.reset();
    m_services.reset();
    qunsetenv("TALLYFORGE_ENDPOINTS");
}

CheckResult tst_ConnectionCheck::run(ConnectionCheck &check, const QString &service)
{
    QSignalSpy finished(&check, &ConnectionCheck::finished);
    check.start(QStringLiteral("Acme"), service);
    // finished may already have been emitted inside start, for example for a NotChecked result.
    // QSignalSpy::wait only waits for a new emission, so calling it then would always sit out the
    // full 10 s.
    if (finished.isEmpty())
        finished.wait(10000);
    if (finished.count() != 1)
        return CheckResult{Outcome::NotChecked, QString(), QStringLiteral("no single outcome")};
    return finished.first().at(2).value<CheckResult>();
}

void tst_ConnectionCheck::outcomes_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("accessToken");
    QTest::addColumn<QString>("refreshToken");
    QTest::addColumn<QString>("extra");      // environment (qbo), tenant (xero) or endpoint (deputy)
    QTest::addColumn<QByteArray>("apiPath"); // scripted once when the reply below is set
    QTest::addColumn<int>("apiStatus");      // 0: the stand-in answers by itself; -1: it stays silent
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("answer");
    QTest::addColumn<int>("grants");
    QTest::addColumn<int>("renewalStatus"); // the token endpoint's scripted answer; 0: its own, -1: silence

    // Rows expect the live refresh token to be renewable and the spent one to be refused with
    // NeedsReconnect.
    const QString live = QStringLiteral("fake-live-refresh");
    const QString dead = QStringLiteral("fake-spent-refresh");
    // The qbo company-info path for realm 4620, which outcomes sets as realmId. A reply is
    // scripted on it only when apiStatus is non-zero.
    const QByteArray company = "/v3/company/4620/companyinfo/4620";
    // A marker that outcomes replaces with the loopback Deputy endpoint.
    const QString deputyHere = QStringLiteral("@here");
    const auto row = [](const char *name) -> QTestData & { return QTest::newRow(name); };
    // Builds a row where the stale access token forces a renewal and the token endpoint gives
    // renewalStatus. No API reply is scripted, no answer is compared and no grant is expected.
    // Only Deputy rows get the loopback endpoint as extra.
    const auto renewing = [&](const char *name, const char *service, int renewalStatus, Outcome outcome) {
        QTest::newRow(name) << QString::fromLatin1(service) << kStaleToken << live
                            << (qstrcmp(service, "deputy") == 0 ? deputyHere : QString()) << QByteArray() << 0
                            << int(outcome) << "" << 0 << renewalStatus;
    };

    // The grants column is what m_services->grants() must report. It is 1 where a stale token is
    // renewed and then accepted, and 0 everywhere else, refused renewals included.
    row("qbo ok") << "qbo" << kGoodToken << live << "" << company << 0 << int(Outcome::Ok) << "Stand-in Bakery Ltd" << 0
                  << 0;
    // Nothing is scripted here, so the server answers for the sandbox environment by itself and
    // the sandbox company name is expected.
    row("qbo sandbox") << "qbo" << kGoodToken << live << "sandbox" << QByteArray() << 0 << int(Outcome::Ok)
                       << "Sandbox Company_US_1" << 0 << 0;
    row("qbo expired, renewed, ok") << "qbo" << kStaleToken << live << "" << company << 0 << int(Outcome::Ok)
                                    << "Stand-in Bakery Ltd" << 1 << 0;
    row("qbo renewal refused") << "qbo" << kStaleToken << dead << "" << company << 0 << int(Outcome::NeedsReconnect)
                               << "" << 0 << 0;
    // The 403 is scripted on the company path. The expected outcome is Failed with no renewal, and
    // outcomes also checks that the message quotes the reply's Title.
    row("qbo 403 is not renewed") << "qbo" << kGoodToken << live << "" << company << 403 << int(Outcome::Failed) << ""
                                  << 0 << 0;
    row("qbo 503") << "qbo" << kGoodToken << live << "" << company << 503 << int(Outcome::Temporary) << "" << 0 << 0;
    // Silence and a 503 both count as Temporary; the silent case ends on the 500 ms timeout set in
    // outcomes.
    row("qbo silent") << "qbo" << kGoodToken << live << "" << company << -1 << int(Outcome::Temporary) << "" << 0 << 0;
    row("xero stored tenant listed") << "xero" << kGoodToken << live << "0b7ee5a4-tenant-1" << QByteArray() << 0
                                     << int(Outcome::Ok) << "Bakery Holdings" << 0 << 0;
    // A stored tenant that the organisation list does not contain fails the check.
    row("xero stored tenant not listed") << "xero" << kGoodToken << live << "other-tenant" << QByteArray() << 0
                                         << int(Outcome::Failed) << "" << 0 << 0;
    row("xero expired, renewed, ok") << "xero" << kStaleToken << live << "0b7ee5a4-tenant-1" << QByteArray() << 0
                                     << int(Outcome::Ok) << "Bakery Holdings" << 1 << 0;
    row("deputy ok") << "deputy" << kGoodToken << live << deputyHere << QByteArray() << 0 << int(Outcome::Ok)
                     << "Jamie Stand-in" << 0 << 0;
    // For this row and the next, outcomes also asserts that no request carried the access token.
    row("deputy outside deputy.com") << "deputy" << kGoodToken << live << "https://deputy.com.evil.test" << QByteArray()
                                     << 0 << int(Outcome::Failed) << "" << 0 << 0;
    row("deputy plain http") << "deputy" << kGoodToken << live << "http://acme.deputy.com" << QByteArray() << 0
                             << int(Outcome::Failed) << "" << 0 << 0;
    // An empty Deputy endpoint gives NotChecked.
    row("deputy without endpoint") << "deputy" << kGoodToken << live << "" << QByteArray() << 0
                                   << int(Outcome::NotChecked) << "" << 0 << 0;
    // With neither an access token nor a refresh token, nothing can be asked and the result is
    // NotChecked.
    row("no access token, no refresh token") << "xero"
                                             << ""
                                             << ""
                                             << "" << QByteArray() << 0 << int(Outcome::NotChecked) << "" << 0 << 0;
    // A renewal the check needs ends it with the renewal's cause.
    renewing("qbo renewal: broker silent", "qbo", -1, Outcome::Temporary);
    // outcomes turns 401 into an invalid_client body and 400 into invalid_grant; any other status
    // gets server_error.
    renewing("qbo renewal: API key refused", "qbo", 401, Outcome::AppCredentialsRefused);
    renewing("deputy renewal: broker down", "deputy", 503, Outcome::Temporary);
    renewing("deputy renewal: grant refused", "deputy", 400, Outcome::NeedsReconnect);
    renewing("xero renewal: client refused", "xero", 401, Outcome::AppCredentialsRefused);
    renewing("xero renewal: service busy", "xero", 503, Outcome::Temporary);
    renewing("xero renewal: grant refused", "xero", 400, Outcome::NeedsReconnect);
}

void tst_ConnectionCheck::outcomes()
{
    QFETCH(QString, service);
    QFETCH(QString, accessToken);
    QFETCH(QString, refreshToken);
    QFETCH(QString, extra);
    QFETCH(QByteArray, apiPath);
    QFETCH(int, apiStatus);
    QFETCH(int, outcome);
    QFETCH(QString, answer);
    QFETCH(int, grants);
    QFETCH(int, renewalStatus);

    ServiceCredential set;
    set.accessToken = accessToken;
    set.refreshToken = refreshToken;
    // The app the stand-in knows: its token endpoint authenticates every grant.
    set.clientId = m_services->appClientId;
    set.clientSecret = m_services->appClientSecret;
    // What extra fills depends on the service: the environment for qbo, the tenantId for xero, and
    // the endpoint otherwise.
    if (service == QLatin1String("qbo")) {
        set.realmId = QStringLiteral("4620");
        set.environment = extra;
    } else if (service == QLatin1String("xero")) {
        set.tenantId = extra;
    } else {
        // Only the exact "@here" marker becomes the live loopback endpoint; any other text is
        // stored unchanged.
        set.endpoint = extra == QLatin1String("@here") ? m_services->deputyEndpoint() : extra;
    }
    QVERIFY(m_store->addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{service, set}}}, nullptr));
    // Scripts one reply for apiPath. A positive status gets a JSON body whose Title the 403 row
    // later looks for in the message.
    if (apiStatus > 0)
        m_services->server().enqueue(apiPath,
                                     StandInServer::Reply::raw(apiStatus, R"({"Title":"Refused by the stand-in"})"));
    if (apiStatus < 0)
        m_services->server().enqueue(apiPath, StandInServer::Reply::silent());
    // Xero renewals go to its own token path, while qbo and Deputy go through the broker path, so
    // the scripted renewal reply must land on the path the refresher calls.
    const QByteArray tokenPath = service == QLatin1String("xero") ? "/connect/token" : "/v1/broker/v1/token/refresh";
    if (renewalStatus < 0) {
        m_services->server().enqueue(tokenPath, StandInServer::Reply::silent());
    } else if (renewalStatus > 0) {
        // For example, renewalStatus 401 enqueues {"error":"invalid_client"} with HTTP 401.
        const char *code = renewalStatus == 401 ? "invalid_client"
            : renewalStatus == 400              ? "invalid_grant"
                                                : "server_error";
        m_services->server().enqueue(
            tokenPath,
            StandInServer::Reply::json(renewalStatus, {{QStringLiteral("error"), QString::fromLatin1(code)}}));
    }

    ConnectionCheck check(m_store, m_refresher.get());
    // Both the check and the refresher wait only 500 ms, so silent rows end quickly, and their
    // message must name that limit.
    check.setRequestTimeout(500);
    m_refresher->setRequestTimeout(500);
    const CheckResult result = run(check, service);
    QCOMPARE(int(result.outcome), outcome);
    // No outcome, not even NotChecked, may come with an empty message.
    QVERIFY2(!result.message.isEmpty(), "every outcome says what happened");
    if (!answer.isEmpty())
        QCOMPARE(result.answer, answer);
    QCOMPARE(m_services->grants(), grants);
    // No outcome text quotes a token.
    for (const QString &secret : {accessToken, refreshToken, m_services->liveRefreshToken}) {
        if (!secret.isEmpty())
            QVERIFY2(!result.message.contains(secret) && !result.answer.contains(secret), qPrintable(result.message));
    }
    // These are the two rows whose endpoint must be refused; the refusal has to happen before any
    // request carries the token.
    if (extra.startsWith(QLatin1String("https://deputy.com.evil")) || extra.startsWith(QLatin1String("http://acme")))
        QCOMPARE(m_services->requestsCarrying(accessToken), 0);
    if (apiStatus == 403)
        QVERIFY2(result.message.contains(QLatin1String("Refused by the stand-in")), qPrintable(result.message));
    if (apiStatus < 0 || renewalStatus < 0)
        QVERIFY2(result.message.contains(QLatin1String("did not answer within 500 ms")), qPrintable(result.message));
    // For example, renewalStatus 503 requires "HTTP 503" in the message.
    if (renewalStatus > 0)
        QVERIFY2(result.message.contains(QStringLiteral("HTTP %1").arg(renewalStatus)), qPrintable(result.message));
}

void tst_ConnectionCheck::singleXeroOrganisationIsStoredAsTenant()
{
    // No tenantId and no refresh token are stored. With one listed organisation, the check is
    // expected to fill in the tenant while leaving clientSecret as it was.
    ServiceCredential set;
    set.accessToken = kGoodToken;
    set.clientSecret = QStringLiteral("fake-kept-secret");
    QVERIFY(
        m_store->addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}}, nullptr));

    ConnectionCheck check(m_store, m_refresher.get());
    CheckResult result = run(check, QStringLiteral("xero"));
    QCOMPARE(int(result.outcome), int(Outcome::Ok));
    const ServiceCredential stored =
        m_store->findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero"));
    QCOMPARE(stored.tenantId, QStringLiteral("0b7ee5a4-tenant-1"));
    QVERIFY(stored.clientSecret == set.clientSecret);

    // Two organisations: named, none chosen for the operator.
    m_services->xeroTenants.append({QStringLiteral("tenant-2"), QStringLiteral("Second Shop")});
    QVERIFY(
        m_store->addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}}, nullptr));
    result = run(check, QStringLiteral("xero"));
    QCOMPARE(int(result.outcome), int(Outcome::Ok));
    QCOMPARE(result.answer, QStringLiteral("Bakery Holdings, Second Shop"));
    QVERIFY(m_store->findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")).tenantId.isEmpty());
}

void tst_ConnectionCheck::appCredentials_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("secret");
    QTest::addColumn<bool>("reachable");
    QTest::addColumn<int>("outcome");

    QTest::newRow("xero accepted") << "xero"
                                   << "fake-app-secret" << true << int(Outcome::Ok);
    QTest::newRow("xero refused") << "xero"
                                  << "fake-wrong-secret" << true << int(Outcome::Failed);
    QTest::newRow("quickbooks accepted") << "quickbooks"
                                         << "fake-app-secret" << true << int(Outcome::Ok);
    QTest::newRow("quickbooks refused") << "quickbooks"
                                        << "fake-wrong-secret" << true << int(Outcome::Failed);
    // For Deputy no app credential check can be made, so the expected outcome is NotChecked.
    QTest::newRow("deputy cannot be asked") << "deputy"
                                            << "fake-app-secret" << true << int(Outcome::NotChecked);
    // An unreachable token endpoint gives NotChecked rather than Failed.
    QTest::newRow("xero unreachable") << "xero"
                                      << "fake-app-secret" << false << int(Outcome::NotChecked);
    // Form-encoded in the Basic header exactly as the renewal sends it, and
    // decoded by the stand-in as a token endpoint does.
    QTest::newRow("xero secret with space, plus, colon and percent") << "xero"
                                                                     << "fake s+c:r%t" << true << int(Outcome::Ok);
    QTest::newRow("quickbooks secret with reserved characters") << "quickbooks"
                                                                << "fake%20+: secret" << true << int(Outcome::Ok);
}

void tst_ConnectionCheck::appCredentials()
{
    QFETCH(QString, service);
    QFETCH(QString, secret);
    QFETCH(bool, reachable);
    QFETCH(int, outcome);

    // This overrides the value init set, and only the row for Xero uses it.
    if (!reachable) {
        // An address nobody listens on.
        qputenv("TALLYFORGE_ENDPOINTS", "xero-token=http://127.0.0.1:9/connect/token");
    }
    // Both reserved-character secrets contain a space or '%'. Making them the secret the server
    // expects means the check passes only if encoding and decoding round-trip exactly.
    if (secret.contains(QLatin1Char(' ')) || secret.contains(QLatin1Char('%')))
        m_services->appClientSecret = secret;
    AppCredentialCheck check;
    QSignalSpy finished(&check, &AppCredentialCheck::finished);
    check.start(service, QStringLiteral("fake-app-id"), secret);
    if (finished.isEmpty())
        QVERIFY(finished.wait(10000));
    QCOMPARE(finished.count(), 1);
    // Unlike ConnectionCheck::finished, this signal carries the CheckResult as its second
    // argument.
    const auto result = finished.first().at(1).value<CheckResult>();
    QCOMPARE(int(result.outcome), outcome);
    QVERIFY(!result.message.contains(secret));
    // Only the deliberately invalid refresh token is ever sent.
    for (const StandInServer::Request &request : m_services->server().requests())
        QCOMPARE(request.formBody().queryItemValue(QStringLiteral("refresh_token")),
                 AppCredentialCheck::probeRefreshToken());
}

void tst_ConnectionCheck::passingCheckEndsATemporaryFailure_data()
{
    QTest::addColumn<int>("cause");
    QTest::addColumn<bool>("ended");
    QTest::addRow("temporary: the outage is over") << int(skills::RenewalCause::Temporary) << true;
    QTest::addRow("needs reconnect: only new tokens end it") << int(skills::RenewalCause::NeedsReconnect) << false;
}

void tst_ConnectionCheck::passingCheckEndsATemporaryFailure()
{
    QFETCH(int, cause);
    QFETCH(bool, ended);

    ServiceCredential set;
    set.accessToken = kGoodToken;
    set.refreshToken = QStringLiteral("fake-live-refresh");
    set.realmId = QStringLiteral("4620");
    QVERIFY(m_store->addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("qbo"), set}}}, nullptr));
    // Records an earlier renewal failure with the row's cause before a check that is expected to
    // pass.
    QVERIFY(m_store->recordRenewalOutcome(QStringLiteral("Acme"), QStringLiteral("qbo"), skills::RenewalCause(cause),
                                          QStringLiteral("earlier failure"), nullptr));

    ConnectionCheck check(m_store, m_refresher.get());
    QCOMPARE(int(run(check, QStringLiteral("qbo")).outcome), int(Outcome::Ok));
    const QList<CredentialStore::RenewalRecord> records = m_store->lastRenewals(nullptr);
    QCOMPARE(records.size(), 1);
    // failingSince is cleared only when the earlier cause was Temporary; a NeedsReconnect record
    // keeps it after the passing check.
    QCOMPARE(records.first().failingSince.isValid(), !ended);
}

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(tst_ConnectionCheck)
#include "tst_connectioncheck.moc"
