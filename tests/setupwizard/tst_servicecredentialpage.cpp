#include "setupwizard/servicecredentialpage.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/modalanswerer.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QtTest>

class tst_ServiceCredentialPage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void startsEnabledAndEmpty();
    void testButton_data();
    void testButton();
    void toggling();
    void validatePage_data();
    void validatePage();
    void credentialIsTrimmed();

private:
    static QLineEdit *edit(const ServiceCredentialPage &page, const char *name)
    {
        return page.findChild<QLineEdit *>(QString::fromLatin1(name));
    }
    static QString status(const ServiceCredentialPage &page)
    {
        return page.findChild<QLabel *>(QStringLiteral("statusLabel"))->text();
    }
};

void tst_ServiceCredentialPage::startsEnabledAndEmpty()
{
    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    QCOMPARE(page.serviceKey(), QStringLiteral("xero"));
    QVERIFY(page.isConfigured());
    QCOMPARE(page.title(), QStringLiteral("Xero credentials"));
    QCOMPARE(page.findChild<QCheckBox *>(QStringLiteral("enableBox"))->text(), QStringLiteral("Configure Xero access"));
    QCOMPARE(page.findChild<QPushButton *>(QStringLiteral("testButton"))->text(), QStringLiteral("Test Xero"));
    QCOMPARE(status(page), QStringLiteral("Awaiting test."));

    const QList<QLineEdit *> edits = page.findChildren<QLineEdit *>();
    QCOMPARE(edits.size(), 5);
    for (const QLineEdit *field : edits) {
        QVERIFY2(field->isEnabled(), qPrintable(field->objectName()));
        QVERIFY(field->text().isEmpty());
        QVERIFY(field->placeholderText().isEmpty());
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

    const QString ok = QStringLiteral("QuickBooks credentials look good!");
    const QString missing = QStringLiteral("Provide both Client ID and Client Secret before testing QuickBooks.");
    QTest::addRow("both filled") << "any-id" << "fake-secret" << "information"
                                 << "QuickBooks connection test" << ok << "Last test succeeded.";
    QTest::addRow("padded values") << "  id  " << " s " << "information"
                                   << "QuickBooks connection test" << ok << "Last test succeeded.";
    QTest::addRow("no client id") << "" << "fake-secret" << "warning" << "Missing information" << missing
                                  << "Test failed: incomplete details.";
    QTest::addRow("client id of blanks") << "   " << "fake-secret" << "warning" << "Missing information"
                                         << missing << "Test failed: incomplete details.";
    QTest::addRow("no secret") << "any-id" << "" << "warning" << "Missing information" << missing
                               << "Test failed: incomplete details.";
}

void tst_ServiceCredentialPage::testButton()
{
    QFETCH(QString, clientId);
    QFETCH(QString, clientSecret);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, status);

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
    QVERIFY(edit(page, "clientSecretEdit")->text() == clientSecret);
}

void tst_ServiceCredentialPage::toggling()
{
    ServiceCredentialPage page(QStringLiteral("deputy"), QStringLiteral("Deputy"));
    page.show();
    edit(page, "clientIdEdit")->setText(QStringLiteral("kept-id"));
    ModalAnswerer answerer;
    page.findChild<QPushButton *>(QStringLiteral("testButton"))->click();
    QCOMPARE(status(page), QStringLiteral("Test failed: incomplete details."));

    auto *box = page.findChild<QCheckBox *>(QStringLiteral("enableBox"));
    box->click();
    QVERIFY(!page.isConfigured());
    QCOMPARE(status(page), QStringLiteral("Deputy configuration skipped."));
    for (const QLineEdit *field : page.findChildren<QLineEdit *>())
        QVERIFY2(!field->isEnabled(), qPrintable(field->objectName()));
    QVERIFY(!page.findChild<QPushButton *>(QStringLiteral("testButton"))->isEnabled());
    QVERIFY(box->isEnabled());
    QVERIFY(page.findChild<QLabel *>(QStringLiteral("statusLabel"))->isEnabled());
    QCOMPARE(edit(page, "clientIdEdit")->text(), QStringLiteral("kept-id"));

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

    QTest::addRow("enabled, both filled, never tested") << true << "id" << "fake-secret" << true;
    QTest::addRow("enabled, empty") << true << "" << "" << false;
    QTest::addRow("enabled, id of blanks") << true << "  " << "fake-secret" << false;
    QTest::addRow("enabled, secret of blanks") << true << "id" << "\t " << false;
    QTest::addRow("skipped, empty") << false << "" << "" << true;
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
    QCOMPARE(edit(page, "clientIdEdit")->text(), clientId);
}

void tst_ServiceCredentialPage::credentialIsTrimmed()
{
    ServiceCredentialPage page(QStringLiteral("xero"), QStringLiteral("Xero"));
    page.show();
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
    QCOMPARE(page.credential(), expected);
}

QTEST_MAIN(tst_ServiceCredentialPage)
#include "tst_servicecredentialpage.moc"
