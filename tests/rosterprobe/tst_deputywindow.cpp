#include "rosterprobe/deputywindow.h"
#include "skills/credentialstore.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tests/support/testenvironment.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/opencredentialstore.h"

#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTest>

#include <memory>

using skills::CredentialStore;
using skills::ServiceCredential;
using tooling::ConnectionTestWidget;

namespace {
const QString kMarkupName = QStringLiteral("<b style=\"color:red\">ACCOUNT SUSPENDED</b> <a href=\"https://x.test\">Pay now</a>");
}

class tst_DeputyWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void buildsAroundTheTestPanel();
    void checksForADeputySet_data();
    void checksForADeputySet();
    void clientGoneBeforeTheCheck();
    void failedLoadWarns();
    void commandLine();
    void opensTheProgramRelativeFileByDefault_data();
    void opensTheProgramRelativeFileByDefault();

private:
    void addClient(const QString &name, const QStringList &serviceKeys);

    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_DeputyWindow::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_DeputyWindow::cleanup()
{
    m_temp.reset();
}

void tst_DeputyWindow::addClient(const QString &name, const QStringList &serviceKeys)
{
    QMap<QString, ServiceCredential> services;
    for (const QString &key : serviceKeys)
        services.insert(key, ServiceCredential()); // every field empty
    m_temp->seed(name, services);
}

void tst_DeputyWindow::buildsAroundTheTestPanel()
{
    DeputyWindow window(m_temp->store());
    QCOMPARE(window.windowTitle(), QStringLiteral("Deputy Connection Diagnostics"));
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    QVERIFY(panel);
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("promptLabel"))->text(),
             QStringLiteral("Select a client to test the Deputy connection."));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Ready"));
}

void tst_DeputyWindow::checksForADeputySet_data()
{
    QTest::addColumn<QString>("chosen");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("statusBar");

    const QString verified = QStringLiteral("Deputy connection for %1 verified");
    QTest::addRow("deputy set with empty fields")
        << QStringLiteral("Acme") << QStringLiteral("information") << QStringLiteral("Connection verified")
        << QStringLiteral("Credentials for Acme look valid. API connectivity checks passed.")
        << verified.arg(QStringLiteral("Acme"));
    QTest::addRow("only qbo and xero")
        << QStringLiteral("Ledger Co") << QStringLiteral("warning") << QStringLiteral("Credentials missing")
        << QStringLiteral("No Deputy credentials stored for Ledger Co.") << QStringLiteral("Ready");
    QTest::addRow("set under Deputy")
        << QStringLiteral("Capital") << QStringLiteral("warning") << QStringLiteral("Credentials missing")
        << QStringLiteral("No Deputy credentials stored for Capital.") << QStringLiteral("Ready");
    // Names differing only in case are different clients: the check must not
    // answer for "Acme" when "acme" was chosen.
    QTest::addRow("case twin without deputy")
        << QStringLiteral("acme") << QStringLiteral("warning") << QStringLiteral("Credentials missing")
        << QStringLiteral("No Deputy credentials stored for acme.") << QStringLiteral("Ready");
    // A name from the shared database is shown as written, never rendered.
    const QString markup = kMarkupName;
    QTest::addRow("name with markup")
        << markup << QStringLiteral("information") << QStringLiteral("Connection verified")
        << QStringLiteral("Credentials for %1 look valid. API connectivity checks passed.").arg(markup)
        << verified.arg(markup);
}

void tst_DeputyWindow::checksForADeputySet()
{
    QFETCH(QString, chosen);
    QFETCH(QString, kind);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, statusBar);

    addClient(QStringLiteral("Acme"), {QStringLiteral("deputy")});
    addClient(QStringLiteral("acme"), {QStringLiteral("xero")});
    addClient(QStringLiteral("Ledger Co"), {QStringLiteral("qbo"), QStringLiteral("xero")});
    addClient(QStringLiteral("Capital"), {QStringLiteral("Deputy")});
    addClient(kMarkupName, {QStringLiteral("deputy")});

    DeputyWindow window(m_temp->store());
    auto *panel = qobject_cast<ConnectionTestWidget *>(window.centralWidget());
    auto *clients = panel->findChild<QComboBox *>(QStringLiteral("clientList"));
    clients->setCurrentIndex(clients->findText(chosen, Qt::MatchExactly | Qt::MatchCaseSensitive));
    QCOMPARE(clients->currentText(), chosen);

    ModalAnswerer answerer;
    panel->findChild<QPushButton *>(QStringLiteral("testButton"))->click();

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, kind);
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().text, text);
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    QCOMPARE(answerer.last().buttons.size(), 1);
    QCOMPARE(window.statusBar()->currentMessage(), statusBar);
    QCOMPARE(panel->findChild<QLabel *>(QStringLiteral("statusLabel"))->text(),
             QStringLiteral("Test requested for %1").arg(chosen));
}

void tst_DeputyWindow::clientGoneBeforeTheCheck()
{
    DeputyWindow window(m_temp->store());
    ModalAnswerer answerer;
    window.handleConnectionRequest(QStringLiteral("Vanished"), QStringLiteral("Deputy"));

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Client missing"));
    QCOMPARE(answerer.last().text, QStringLiteral("Client Vanished is no longer available."));
}

void tst_DeputyWindow::failedLoadWarns()
{
    QString expected;
    const QString garbage = m_temp->writeGarbage(QStringLiteral("garbage.sqlite"), &expected);
    QVERIFY(!garbage.isEmpty());
    QVERIFY(!expected.isEmpty());

    CredentialStore store;
    ModalAnswerer answerer;
    QVERIFY(!tooling::openCredentialStore(&store, garbage, tooling::WithoutStore::GoOnEmpty));

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Credentials not loaded"));
    QCOMPARE(answerer.last().text, expected);
    QVERIFY(store.clients().isEmpty());

    // The window still opens over the empty store.
    DeputyWindow window(&store);
    QCOMPARE(window.centralWidget()->findChild<QComboBox *>(QStringLiteral("clientList"))->count(), 0);
}

void tst_DeputyWindow::commandLine()
{
    const testenv::RunResult version = testenv::run(testenv::program(QStringLiteral("rosterprobe")),
                                                    {QStringLiteral("--version")});
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.out).trimmed(), QStringLiteral("RosterProbe 1.0.0"));

    const testenv::RunResult help = testenv::run(testenv::program(QStringLiteral("rosterprobe")),
                                                 {QStringLiteral("--help")});
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    QVERIFY2(text.contains(QStringLiteral("Deputy connection diagnostic tool")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("-c, --credentials <file>")), qPrintable(text));
}

void tst_DeputyWindow::opensTheProgramRelativeFileByDefault_data()
{
    testenv::addDatabaseLocationRows();
}

void tst_DeputyWindow::opensTheProgramRelativeFileByDefault()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedFile);
    testenv::checkOpensDatabase(QStringLiteral("rosterprobe"), arguments, expectedFile);
}

QTEST_MAIN(tst_DeputyWindow)
#include "tst_deputywindow.moc"
