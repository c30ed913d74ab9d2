#include "setupwizard/servicecredentialpage.h"
#include "tests/support/credentialprinting.h"
#include "skills/checks/appcredentialcheck.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/servicestandins.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

Q_DECLARE_METATYPE(StandInServer::Reply)

namespace {
// Words that claim a check succeeded; none may appear where it did not.
const QRegularExpression kSuccessWords(QStringLiteral("verified|success|look good|passed"),
                                       QRegularExpression::CaseInsensitiveOption);
} // namespace

class tst_ServiceCredentialPage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsEnabledAndEmpty();
    void testButton_data();
    void testButton();
    void asksTheService_data();
    void asksTheService();
    void toggling();
    void validatePage_data();
    void validatePage();
    void credentialIsTrimmed();
    void deputyEndpoint_data();
    void deputyEndpoint();
    void typedChoiceIsKeptAsTyped_data();
    void typedChoiceIsKeptAsTyped();
    void storedSetIsShownAndKept_data();
    void storedSetIsShownAndKept();
    void storedDeputyEndpointIsShownAndWritten();
    void brokerConnectionNeedsNoAppOfItsOwn_data();
    void brokerConnectionNeedsNoAppOfItsOwn();
    void testShowsProgressAndCancels();

private:
    // Returns null when no line edit has that object name, as with endpointEdit on a non-Deputy
    // page; callers that dereference the result rely on the field existing.
    static QLineEdit *edit(const ServiceCredentialPage &page, const char *name)
    {
        return page.findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    // Dereferences without a check, so every page is expected to have a statusLabel child.
    static QString status(const ServiceCredentialPage &page)
    {
        return page.findChild<QLabel *>(QStringLiteral("statusLabel"))->text();
    }
};

void tst_ServiceCredentialPage::startsEnabledAndEmpty()
{
    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    QCOMPARE(page.serviceKey(), QStringLiteral("xero"));
    // The page counts as configured from construction, before the enable box is touched.
    QVERIFY(page.isConfigured());
    QCOMPARE(page.title(), QStringLiteral("Xero credentials"));
    QCOMPARE(page.findChild<QCheckBox *>(QStringLiteral("enableBox"))->text(), QStringLiteral("Configure Xero access"));
    QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("testButton"))->text(), QStringLiteral("Test Xero"));
    QCOMPARE(status(page), QStringLiteral("Awaiting test."));

    const QList<QLineEdit *> edits = page.findChildren<QLineEdit *>();
    // Five fields for this service; the endpoint field exists only on the Deputy page.
    QCOMPARE(edits.size(), 5);
    for (const QLineEdit *field : edits) {
        QVERIFY2(field->isEnabled(), qPrintable(field->objectName()));
        QVERIFY(field->text().isEmpty());
        QVERIFY(field->placeholderText().isEmpty());
        // Only the client secret and the refresh token are masked; every other field echoes
        // normally.
        const bool secret = field->objectName() == QLatin1String("clientSecretEdit")
            || field->objectName() == QLatin1String("refreshTokenEdit");
        QCOMPARE(field->echoMode(), secret ? QLineEdit::Password : QLineEdit::Normal);
    }
}

void tst_ServiceCredentialPage::testButton_data()
{
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("clientSecret");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");

    const QString missing = QStringLiteral("Provide both Client ID and Client Secret before testing QuickBooks.");
    QTest::addRow("no client id") << ""
                                  << "fake-secret"
                                  << "warning"
                                  << "Missing information" << missing << "Test failed: incomplete details.";
    QTest::addRow("client id of blanks") << "   "
                                         << "fake-secret"
                                         << "warning"
                                         << "Missing information" << missing << "Test failed: incomplete details.";
    QTest::addRow("no secret") << "any-id"
                               << ""
                               << "warning"
                               << "Missing information" << missing << "Test failed: incomplete details.";
}

void tst_ServiceCredentialPage::testButton()
{
    QFETCH(QString, clientId);
    QFETCH(QString, clientSecret);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, status);

    // No endpoints are set, so these outcomes must come from the page's own check before it
    // contacts any service.
    ServiceCredentialPage page(QStringLiteral("quickbooks"), QStringLiteral("QuickBooks"));
    page.show();
    edit(page, "clientIdEdit")->setText(clientId);
    edit(page, "clientSecretEdit")->setText(clientSecret);

    ModalAnswerer answerer;
    page.findChild<QPushButton *>(QStringLiteral("testButton"))->click();

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, kind);
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().text, text);
    QCOMPARE(answerer.last().buttons.size(), 1);
    QCOMPARE(tst_ServiceCredentialPage::status(page), status);
    // A test never changes what was entered.
    QCOMPARE(edit(page, "clientIdEdit")->text(), clientId);
    // A QVERIFY on equality prints neither value when it fails, unlike QCOMPARE, so the secret
    // stays out of the test log.
    QVERIFY(edit(page, "clientSecretEdit")->text() == clientSecret);
}

void tst_ServiceCredentialPage::asksTheService_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<StandInServer::Reply>("scripted"); // status 0: judged on the ID and secret
    QTest::addColumn<bool>("unreachable");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("requests");

    const StandInServer::Reply own{0, {}, {}, 0, false, false, {}};
    QTest::addRow("accepted, padded values") << "quickbooks"
                                             << "  fake-app-id  " << own << false << "information"
                                             << "QuickBooks accepted the client ID and secret."
                                             << "Last test: QuickBooks accepted the client ID and secret." << 1;
    QTest::addRow("refused") << "xero"
                             << "wrong-id" << own << false << "warning"
                             << "Xero refused the client ID or secret (invalid_client)."
                             << "Test failed: Xero refused the client ID or secret (invalid_client)." << 1;
    QTest::addRow("server error") << "xero"
                                  << "fake-app-id" << StandInServer::Reply::raw(502, "Bad Gateway") << false
                                  << "warning"
                                  << "Xero answered 502: Bad Gateway."
                                  << "Test failed: Xero answered 502: Bad Gateway." << 1;
    QTest::addRow("silent server: a time-out")
        << "xero"
        << "fake-app-id" << StandInServer::Reply::silent() << false << "information"
        << "Xero: not checked (Could not reach Xero to check the client ID and secret: The server did not answer "
           "within 300 ms)."
        << "Xero: not checked (Could not reach Xero to check the client ID and secret: The server did not answer "
           "within 300 ms)."
        << 1;
    // Expected texts here are prefixes, because the reason for the connection failure follows
    // them; zero requests shows the prepended closed address was the one used.
    QTest::addRow("unreachable")
        << "quickbooks"
        << "fake-app-id" << own << true << "information"
        << "QuickBooks: not checked (Could not reach QuickBooks to check the client ID and secret: "
        << "QuickBooks: not checked (Could not reach QuickBooks to check the client ID and secret: " << 0;
    // The Deputy page makes no request at all and reports that it was not checked.
    QTest::addRow("Deputy cannot be asked")
        << "deputy"
        << "fake-app-id" << own << false << "information"
        << "Deputy: not checked (Deputy offers no way to check a client ID and secret)."
        << "Deputy: not checked (Deputy offers no way to check a client ID and secret)." << 0;
}

void tst_ServiceCredentialPage::asksTheService()
{
    QFETCH(QString, service);
    QFETCH(QString, clientId);
    QFETCH(StandInServer::Reply, scripted);
    QFETCH(bool, unreachable);
    QFETCH(QString, kind);
    QFETCH(QString, text);
    QFETCH(QString, status);
    QFETCH(int, requests);

    ServiceStandIns services;
    QVERIFY(services.start());
    // Each service's token path; rows with nothing scripted queue nothing, so this path only
    // matters when a reply is enqueued.
    const QByteArray path = service == QLatin1String("xero") ? "/connect/token" : "/oauth2/v1/tokens/bearer";
    if (scripted.status != 0)
        services.server().enqueue(path, scripted);
    const QString closed =
        QStringLiteral("intuit-token=http://127.0.0.1:1/oauth2/v1/tokens/bearer;"); // nothing listens
    qputenv("TALLYFORGE_ENDPOINTS", ((unreachable ? closed : QString()) + services.endpoints()).toUtf8());
    // The guard unsets the variable even when a failed check returns early, so later tests see no
    // override.
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });

    const QString name = service == QLatin1String("quickbooks") ? QStringLiteral("QuickBooks")
        : service == QLatin1String("xero")                      ? QStringLiteral("Xero")
                                                                : QStringLiteral("Deputy");
    ServiceCredentialPage page(service, name);
    // 300 ms keeps the silent-server row short, and it is the figure the expected time-out text
    // quotes.
    page.setRequestTimeout(300);
    page.show();
    edit(page, "clientIdEdit")->setText(clientId);
    edit(page, "clientSecretEdit")->setText(QStringLiteral("fake-app-secret"));
    edit(page, "refreshTokenEdit")->setText(QStringLiteral("fake-entered-refresh"));

    ModalAnswerer answerer;
    page.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    // The test runs asynchronously, so the box is waited for, for up to 10 s.
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 1, 10000);
    QCOMPARE(answerer.last().kind, kind);
    QCOMPARE(answerer.last().title, name + QStringLiteral(" connection test"));
    QVERIFY2(answerer.last().text.startsWith(text), qPrintable(answerer.last().text));
    // Plain text format shows any text taken from a reply literally rather than as markup.
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    QVERIFY2(tst_ServiceCredentialPage::status(page).startsWith(status),
             qPrintable(tst_ServiceCredentialPage::status(page)));
    // The test button is enabled again after every outcome, including a time-out.
    QVERIFY(page.findChild<QPushButton *>(QStringLiteral("testButton"))->isEnabled());

    QCOMPARE(services.server().requestCount(), requests);
    if (requests > 0) {
        const StandInServer::Request asked = services.server().requests(path).value(0);
        // Basic auth uses the trimmed ID: for "  fake-app-id  " the header encodes
        // "fake-app-id:fake-app-secret" in base64.
        QCOMPARE(asked.header("Authorization"),
                 "Basic " + QByteArray(clientId.trimmed().toUtf8() + ":fake-app-secret").toBase64());
        // The request carries AppCredentialCheck's fixed probe refresh token, never the one typed
        // into the page.
        QCOMPARE(asked.formBody().queryItemValue(QStringLiteral("refresh_token")),
                 skills::AppCredentialCheck::probeRefreshToken());
    }
    // The entered refresh token could be a rotating one: a test must not spend it.
    QCOMPARE(services.requestsCarrying(QStringLiteral("fake-entered-refresh")), 0);
    // For every outcome other than acceptance, none of the title, box text or status may use a
    // success word.
    if (!text.contains(QLatin1String("accepted"))) {
        for (const QString &shown :
             {answerer.last().title, answerer.last().text, tst_ServiceCredentialPage::status(page)})
            QVERIFY2(!kSuccessWords.match(shown).hasMatch(), qPrintable(shown));
    }
}

void tst_ServiceCredentialPage::toggling()
{
    // With only a client ID filled, the test fails locally, so the status starts from a failure
    // before the box is toggled.
    ServiceCredentialPage page(QStringLiteral("deputy"), QStringLiteral("Deputy"));
    page.show();
    edit(page, "clientIdEdit")->setText(QStringLiteral("kept-id"));
    ModalAnswerer answerer;
    page.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QCOMPARE(status(page), QStringLiteral("Test failed: incomplete details."));

    auto *box = page.findChild<QCheckBox *>(QStringLiteral("enableBox"));
    // Unchecking skips the service. Every field and the test button are disabled, but the box and
    // status label stay enabled, and typed text is kept.
    box->click();
    QVERIFY(!page.isConfigured());
    QCOMPARE(status(page), QStringLiteral("Deputy configuration skipped."));
    for (const QLineEdit *field : page.findChildren<QLineEdit *>())
        QVERIFY2(!field->isEnabled(), qPrintable(field->objectName()));
    QVERIFY(!page.findChild<QPushButton *>(QStringLiteral("testButton"))->isEnabled());
    QVERIFY(box->isEnabled());
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("statusLabel"))->isEnabled());
    QCOMPARE(edit(page, "clientIdEdit")->text(), QStringLiteral("kept-id"));

    // Re-checking restores "Awaiting test.", so the earlier failed test is forgotten.
    box->click();
    QVERIFY(page.isConfigured());
    QCOMPARE(status(page), QStringLiteral("Awaiting test."));
    for (const QLineEdit *field : page.findChildren<QLineEdit *>())
        QVERIFY2(field->isEnabled(), qPrintable(field->objectName()));
    QCOMPARE(edit(page, "clientIdEdit")->text(), QStringLiteral("kept-id"));
}

void tst_ServiceCredentialPage::validatePage_data()
{
    QTest::addColumn<bool>("enabled");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("clientSecret");
    QTest::addColumn<bool>("passes");

    // Passing without any test shows that a connection test is not required to move on.
    QTest::addRow("enabled, both filled, never tested") << true << "id"
                                                        << "fake-secret" << true;
    QTest::addRow("enabled, empty") << true << ""
                                    << "" << false;
    QTest::addRow("enabled, id of blanks") << true << "  "
                                           << "fake-secret" << false;
    // A secret of a tab and a space counts as missing, like the blank ID above.
    QTest::addRow("enabled, secret of blanks") << true << "id"
                                               << "\t " << false;
    // A skipped page passes with every field empty.
    QTest::addRow("skipped, empty") << false << ""
                                    << "" << true;
}

void tst_ServiceCredentialPage::validatePage()
{
    QFETCH(bool, enabled);
    QFETCH(QString, clientId);
    QFETCH(QString, clientSecret);
    QFETCH(bool, passes);

    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    page.show();
    page.findChild<QCheckBox *>(QStringLiteral("enableBox"))->setChecked(enabled);
    edit(page, "clientIdEdit")->setText(clientId);
    edit(page, "clientSecretEdit")->setText(clientSecret);

    ModalAnswerer answerer;
    QCOMPARE(page.validatePage(), passes);
    if (passes) {
        QCOMPARE(answerer.count(), 0);
    } else {
        QCOMPARE(answerer.count(), 1);
        QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
        QCOMPARE(answerer.last().title, QStringLiteral("Missing information"));
        QCOMPARE(answerer.last().text, QStringLiteral("Client ID and Client Secret are required for Xero."));
    }
    // validatePage leaves the entered text as it was, unpadded or not.
    QCOMPARE(edit(page, "clientIdEdit")->text(), clientId);
}

void tst_ServiceCredentialPage::credentialIsTrimmed()
{
    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    page.show();
    // keyClicks types character by character, as a user would, so any edit-time handling runs.
    QTest::keyClicks(edit(page, "clientIdEdit"), QStringLiteral("  client-1  "));
    QTest::keyClicks(edit(page, "clientSecretEdit"), QStringLiteral(" fake-secret "));
    QTest::keyClicks(edit(page, "refreshTokenEdit"), QStringLiteral("fake-refresh "));
    QTest::keyClicks(edit(page, "regionEdit"), QStringLiteral(" AU"));
    QTest::keyClicks(edit(page, "environmentEdit"), QStringLiteral(" sandbox "));
    // Built whatever the box says; the wizard only asks enabled pages.
    page.findChild<QCheckBox *>(QStringLiteral("enableBox"))->setChecked(false);

    skills::ServiceCredential expected;
    expected.clientId = QStringLiteral("client-1");
    expected.clientSecret = QStringLiteral("fake-secret");
    expected.refreshToken = QStringLiteral("fake-refresh");
    expected.region = QStringLiteral("AU");
    expected.environment = QStringLiteral("sandbox");
    // Every field comes back trimmed of surrounding blanks and tabs.
    QCOMPARE(page.credential(), expected);
}

void tst_ServiceCredentialPage::deputyEndpoint_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<bool>("passes");
    QTest::addColumn<QString>("stored");

    // An empty endpoint is accepted and stored empty, since it need not be known yet.
    QTest::addRow("not known yet") << QString() << true << QString();
    QTest::addRow("an install, trimmed") << QStringLiteral(" https://acme.au.deputy.com ") << true
                                         << QStringLiteral("https://acme.au.deputy.com");
    // Nothing rosterprobe would refuse to send a token to is let through.
    QTest::addRow("plain http") << QStringLiteral("http://acme.deputy.com") << false << QString();
    QTest::addRow("look-alike host") << QStringLiteral("https://acme.deputy.com.example.net") << false << QString();
    // A bare host is given its https, then judged by the same rule.
    QTest::addRow("a bare install host") << QStringLiteral("acme.au.deputy.com") << true
                                         << QStringLiteral("https://acme.au.deputy.com");
    // A bare host is given https but still fails when its host is not under deputy.com.
    QTest::addRow("a bare host elsewhere") << QStringLiteral("acme.deputy.example") << false << QString();
}

void tst_ServiceCredentialPage::deputyEndpoint()
{
    QFETCH(QString, typed);
    QFETCH(bool, passes);
    QFETCH(QString, stored);

    // Only Deputy is asked at the client's own address.
    ServiceCredentialPage xero(QStringLiteral("xero"), QStringLiteral("Xero"));
    // No other service's page has an endpoint field.
    QVERIFY(!xero.findChild<QLineEdit *>(QStringLiteral("endpointEdit")));

    ServiceCredentialPage page(QStringLiteral("deputy"), QStringLiteral("Deputy"));
    page.show();
    edit(page, "clientIdEdit")->setText(QStringLiteral("dep-id"));
    edit(page, "clientSecretEdit")->setText(QStringLiteral("fake-dep-secret"));
    QTest::keyClicks(edit(page, "endpointEdit"), typed);

    ModalAnswerer answerer;
    QCOMPARE(page.validatePage(), passes);
    if (passes) {
        QCOMPARE(answerer.count(), 0);
        QCOMPARE(page.credential().endpoint, stored);
        // On success the field holds the value that will be stored, apart from surrounding blanks.
        QCOMPARE(edit(page, "endpointEdit")->text().trimmed(), stored); // shown as it will be stored
    } else {
        QCOMPARE(answerer.count(), 1);
        QCOMPARE(answerer.last().title, QStringLiteral("Endpoint not accepted"));
        // The refusal text starts with the endpoint as typed, not as rewritten.
        QVERIFY2(answerer.last().text.startsWith(typed + QStringLiteral(" is not an https address under deputy.com")),
                 qPrintable(answerer.last().text));
    }
    // Skipping the service never asks about what was typed.
    page.findChild<QCheckBox *>(QStringLiteral("enableBox"))->setChecked(false);
    // Once skipped, the page passes whatever endpoint was typed.
    QVERIFY(page.validatePage());
}

void tst_ServiceCredentialPage::typedChoiceIsKeptAsTyped_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<QByteArray>("field");
    QTest::addColumn<QString>("typed");
    // The lists offer "au" (Deputy), "US" (QuickBooks) and "sandbox": what
    // differs from an entry only in letter case is not that entry.
    QTest::addRow("region in other case") << "deputy" << QByteArray("regionEdit") << "AU";
    QTest::addRow("region as listed") << "deputy" << QByteArray("regionEdit") << "au";
    QTest::addRow("QuickBooks region in lower case") << "quickbooks" << QByteArray("regionEdit") << "us";
    QTest::addRow("environment in other case") << "xero" << QByteArray("environmentEdit") << "Sandbox";
}

void tst_ServiceCredentialPage::typedChoiceIsKeptAsTyped()
{
    QFETCH(QString, service);
    QFETCH(QByteArray, field);
    QFETCH(QString, typed);

    ServiceCredentialPage page(service, service);
    page.show();
    // Waiting for exposure lets focus and key events reach the field.
    QVERIFY(QTest::qWaitForWindowExposed(&page));
    QLineEdit *line = edit(page, field.constData());
    line->setFocus();
    QTest::keyClicks(line, typed);
    // Return, and then moving focus away, are the points at which a listed choice could replace
    // the typed text.
    QTest::keyClick(line, Qt::Key_Return);
    edit(page, "clientIdEdit")->setFocus(); // leaving the field
    const skills::ServiceCredential entered = page.credential();
    QCOMPARE(field == "regionEdit" ? entered.region : entered.environment, typed);
}

void tst_ServiceCredentialPage::storedSetIsShownAndKept_data()
{
    QTest::addColumn<QString>("clientId");     // typed over the shown one
    QTest::addColumn<QString>("secret");       // typed; empty: left as shown
    QTest::addColumn<QString>("refreshToken"); // typed; empty: left as shown
    QTest::addColumn<QString>("region");
    // changesApp is whether the page treats the entry as a different app; keepsTokens is whether
    // the stored tokens survive the merge.
    QTest::addColumn<bool>("changesApp");
    QTest::addColumn<bool>("keepsTokens");

    QTest::addRow("nothing changed") << "xero-id"
                                     << ""
                                     << ""
                                     << "au" << false << true;
    QTest::addRow("region changed") << "xero-id"
                                    << ""
                                    << ""
                                    << "uk" << false << true;
    QTest::addRow("same secret typed again") << "xero-id"
                                             << "fake-stored-secret"
                                             << ""
                                             << "au" << false << true;
    QTest::addRow("refresh token typed") << "xero-id"
                                         << ""
                                         << "fake-typed-refresh"
                                         << "au" << false << true;
    // Only a new client ID counts as a different app, and it drops the stored tokens.
    QTest::addRow("client ID changed") << "new-xero-id"
                                       << ""
                                       << ""
                                       << "au" << true << false;
    // Tokens belong to the app's client ID: a new secret for it keeps them.
    QTest::addRow("secret changed") << "xero-id"
                                    << "fake-new-secret"
                                    << ""
                                    << "au" << false << true;
}

// A stored client's set is shown to be changed: an untyped secret stays, and
// the tokens stay while the app's client ID does.
void tst_ServiceCredentialPage::storedSetIsShownAndKept()
{
    QFETCH(QString, clientId);
    QFETCH(QString, secret);
    QFETCH(QString, refreshToken);
    QFETCH(QString, region);
    QFETCH(bool, changesApp);
    QFETCH(bool, keepsTokens);

    skills::ServiceCredential stored;
    stored.clientId = QStringLiteral("xero-id");
    stored.clientSecret = QStringLiteral("fake-stored-secret");
    stored.refreshToken = QStringLiteral("fake-stored-refresh");
    stored.accessToken = QStringLiteral("fake-stored-access");
    stored.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    stored.tenantId = QStringLiteral("tenant-1");
    stored.region = QStringLiteral("au");
    stored.environment = QStringLiteral("production");

    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    page.show();
    // Visible fields are filled from the stored set. The secret and the refresh token stay empty,
    // with a placeholder, so stored secrets are never shown.
    page.showStored(QStringLiteral("Acme"), stored);
    QCOMPARE(edit(page, "clientIdEdit")->text(), QStringLiteral("xero-id"));
    QCOMPARE(edit(page, "regionEdit")->text(), QStringLiteral("au"));
    QCOMPARE(edit(page, "environmentEdit")->text(), QStringLiteral("production"));
    for (const char *hidden : {"clientSecretEdit", "refreshTokenEdit"}) {
        QVERIFY(edit(page, hidden)->text().isEmpty());
        QCOMPARE(edit(page, hidden)->placeholderText(), QStringLiteral("stored \u2014 keep"));
    }
    ModalAnswerer answerer;
    // The stored secret satisfies the secret check even though its field is empty.
    QVERIFY(page.validatePage()); // the stored secret counts

    edit(page, "clientIdEdit")->setText(clientId);
    edit(page, "clientSecretEdit")->setText(secret);
    edit(page, "refreshTokenEdit")->setText(refreshToken);
    edit(page, "regionEdit")->setText(region);
    // Shown again for the same client (back and forth in the wizard): what
    // was typed stays.
    page.showStored(QStringLiteral("Acme"), stored);
    QCOMPARE(edit(page, "clientIdEdit")->text(), clientId);

    QCOMPARE(page.changesApp(stored), changesApp);
    // The expected merge starts from the stored set when tokens are kept, or from an empty one.
    // Typed fields go on top, and an empty secret falls back to the stored one. For "client ID
    // changed" that gives new-xero-id with the stored secret, and no refresh or access token,
    // expiry or tenant.
    skills::ServiceCredential expected = keepsTokens ? stored : skills::ServiceCredential();
    expected.clientId = clientId;
    expected.clientSecret = secret.isEmpty() ? stored.clientSecret : secret;
    if (!refreshToken.isEmpty())
        expected.refreshToken = refreshToken;
    expected.region = region;
    // The environment was never retyped, so the stored value stays.
    expected.environment = stored.environment;
    QCOMPARE(page.credentialOver(stored), expected);
    // With nothing stored, what was typed is all there is.
    QCOMPARE(page.credentialOver(std::nullopt), page.credential());

    // Another client without such a set: nothing of this one's stays shown.
    page.showStored(QStringLiteral("Bravo"), std::nullopt);
    for (const QLineEdit *field : page.findChildren<QLineEdit *>()) {
        QVERIFY2(field->text().isEmpty(), qPrintable(field->objectName()));
        QVERIFY(field->placeholderText().isEmpty());
    }
    // None of these steps raised a message box.
    QCOMPARE(answerer.count(), 0);
}

void tst_ServiceCredentialPage::testShowsProgressAndCancels()
{
    ServiceStandIns services;
    QVERIFY(services.start());
    // Only one silent reply is queued: the first request hangs, and later ones are judged on the
    // ID and secret.
    services.server().enqueue("/connect/token", StandInServer::Reply::silent());
    qputenv("TALLYFORGE_ENDPOINTS", services.endpoints().toUtf8());
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });

    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    page.show();
    // The client name given here is the one the progress text names.
    page.showStored(QStringLiteral("Acme"), std::nullopt);
    edit(page, "clientIdEdit")->setText(QStringLiteral("fake-app-id"));
    edit(page, "clientSecretEdit")->setText(QStringLiteral("fake-app-secret"));
    auto *test = page.findChild<QPushButton *>(QStringLiteral("testButton"));
    auto *cancel = page.findChild<QPushButton *>(QStringLiteral("cancelTestButton"));
    QVERIFY(cancel->isHidden());

    ModalAnswerer answerer;
    test->click();
    // Names the client and counts the seconds while it waits.
    QVERIFY(page.isChecking());
    // The count starts at 0 s as soon as the click returns, with the cancel button shown and the
    // test button disabled.
    QCOMPARE(status(page), QStringLiteral("Asking Xero about the client ID and secret for Acme... 0 s"));
    QVERIFY(!cancel->isHidden());
    QVERIFY(!test->isEnabled());
    // The count is expected to reach 1 s within 5 s of waiting.
    QTRY_COMPARE_WITH_TIMEOUT(status(page),
                              QStringLiteral("Asking Xero about the client ID and secret for Acme... 1 s"), 5000);

    cancel->click();
    QVERIFY(!page.isChecking());
    QCOMPARE(status(page), QStringLiteral("Xero: test cancelled; not checked."));
    QVERIFY(cancel->isHidden());
    QVERIFY(test->isEnabled());
    QCOMPARE(answerer.count(), 0);
    // A cancelled test is not a refusal and raises no box.
    QVERIFY(!page.refusal());

    // A new test asks afresh and gets its own answer.
    edit(page, "clientIdEdit")->setText(QStringLiteral("wrong-id"));
    test->click();
    QTRY_COMPARE_WITH_TIMEOUT(answerer.count(), 1, 10000);
    QCOMPARE(answerer.last().text, QStringLiteral("Xero refused the client ID or secret (invalid_client)."));
    QVERIFY(page.refusal());
    // Two requests: the cancelled one still reached the server before it was cancelled.
    QCOMPARE(services.server().requests("/connect/token").size(), 2);
    // The refusal is of these values only.
    edit(page, "clientIdEdit")->setText(QStringLiteral("fake-app-id"));
    // The refusal holds only for the values refused; changing the ID clears it.
    QVERIFY(!page.refusal());
}

void tst_ServiceCredentialPage::storedDeputyEndpointIsShownAndWritten()
{
    skills::ServiceCredential stored;
    stored.clientId = QStringLiteral("dep-id");
    stored.clientSecret = QStringLiteral("fake-stored-secret");
    stored.refreshToken = QStringLiteral("fake-stored-refresh");
    stored.endpoint = QStringLiteral("https://acme.au.deputy.com");

    ServiceCredentialPage page(QStringLiteral("deputy"), QStringLiteral("Deputy"));
    page.show();
    page.showStored(QStringLiteral("Acme"), stored);
    // Unlike the secret, a stored endpoint is shown in its field.
    QCOMPARE(edit(page, "endpointEdit")->text(), stored.endpoint);
    // Untouched, the set is written as stored, tokens and endpoint alike.
    QCOMPARE(page.credentialOver(stored), stored);

    // A changed endpoint is what the page writes; the app is the same, so the
    // tokens stay.
    edit(page, "endpointEdit")->setText(QStringLiteral("https://acme.na.deputy.com"));
    // Only the endpoint changes; the client ID is unchanged, so the stored tokens stay.
    skills::ServiceCredential expected = stored;
    expected.endpoint = QStringLiteral("https://acme.na.deputy.com");
    QCOMPARE(page.credentialOver(stored), expected);
}

void tst_ServiceCredentialPage::brokerConnectionNeedsNoAppOfItsOwn_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("connected");
    QTest::addColumn<bool>("passes");
    // Deputy renews through the broker's app; Xero renews with its own.
    QTest::addRow("Deputy connected through the broker") << "deputy" << true << true;
    QTest::addRow("Deputy not connected") << "deputy" << false << false;
    // The Xero page still needs its own ID and secret even with stored tokens.
    QTest::addRow("Xero connected") << "xero" << true << false;
}

void tst_ServiceCredentialPage::brokerConnectionNeedsNoAppOfItsOwn()
{
    QFETCH(QString, service);
    QFETCH(bool, connected);
    QFETCH(bool, passes);

    skills::ServiceCredential stored;
    stored.endpoint = QStringLiteral("https://acme.au.deputy.com");
    if (connected) {
        stored.refreshToken = QStringLiteral("fake-broker-refresh");
        stored.accessToken = QStringLiteral("fake-broker-access");
        stored.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    }
    ServiceCredentialPage page(service, service);
    page.show();
    page.showStored(QStringLiteral("Acme"), stored);
    // The stored set has no client ID, so the field stays empty.
    QVERIFY(edit(page, "clientIdEdit")->text().isEmpty());

    ModalAnswerer answerer;
    QCOMPARE(page.validatePage(), passes);
    QCOMPARE(answerer.count(), passes ? 0 : 1);
    if (!passes) {
        QCOMPARE(answerer.last().title, QStringLiteral("Missing information"));
        // A failing row stops after the box's title is checked; there is no merge to compare.
        return;
    }
    // Written back as it was: the connection stays.
    QCOMPARE(page.credentialOver(stored), stored);
}

QTEST_MAIN(tst_ServiceCredentialPage)
#include "tst_servicecredentialpage.moc"
