#include "patrondesk/clientmanagerwindow.h"
#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tests/support/testenvironment.h"

#include <QAction>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSplitter>
#include <QListWidget>
#include <QMenuBar>
#include <QProcess>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTest>
#include <QToolBar>

#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

namespace {

ServiceCredential addressed(const QString &clientId, const QString &environment, const QString &region)
{
    ServiceCredential set;
    set.clientId = clientId;
    set.environment = environment;
    set.region = region;
    return set;
}

QStringList rows(const QListWidget *list)
{
    QStringList texts;
    for (int i = 0; i < list->count(); ++i)
        texts.append(list->item(i)->text());
    return texts;
}

// Every text the window holds, whether shown, offered or hinted, to search for leaks.
QStringList everyText(QWidget *window)
{
    QStringList texts{window->windowTitle()};
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        texts.append(widget->toolTip());
        texts.append(widget->accessibleName());
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts.append(label->text());
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            texts.append(edit->text());
        if (auto *list = qobject_cast<QListWidget *>(widget))
            texts.append(rows(list));
        if (auto *bar = qobject_cast<QStatusBar *>(widget))
            texts.append(bar->currentMessage());
    }
    for (QAction *action : window->findChildren<QAction *>())
        texts << action->text() << action->toolTip();
    return texts;
}

} // namespace

namespace {
// The empty state names the file and the commands that add a client to it.
QString noClientsIn(const QString &database)
{
    return QStringLiteral("No clients in %1. Add one to this file with: setupwizard -c %1 (or, in a terminal: "
                          "setupconsole -c %1).")
        .arg(database);
}
}

class tst_ClientManagerWindow : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void emptyStore();
    void emptyStoreNamesTheOtherDefaultDatabase();
    void listsClientsAndShowsTheFirst();
    void showsLabelledFields_data();
    void showsLabelledFields();
    void copyAsJsonIsTheIndentedAddressingFields();
    void neverShowsSecretsOrTokens();
    void choosingAClientShowsItsOwnSummary();
    void filterAndOrder_data();
    void filterAndOrder();
    void splitterAndRefreshKey();
    void listedClientGoneWarns();
    void refreshReadsTheFile();
    void otherProgramsWritesArriveAndKeepTheChoice();
    void opensOverAStoreThatDidNotLoad();
    void commandLine();
    void opensTheProgramRelativeFileByDefault_data();
    void opensTheProgramRelativeFileByDefault();

private:
    void addClient(const QString &name, const QString &serviceKey)
    {
        m_temp->seed(name, {{serviceKey, addressed(name + QStringLiteral("-id"), QString(), QString())}});
    }
    bool mergeInAnotherProcess(const QString &client);
    static QString shownName(ClientManagerWindow &window);
    static QListWidget *clientList(ClientManagerWindow &window)
    {
        return window.findChild<QListWidget *>(QStringLiteral("clientList"));
    }
    static QScrollArea *detailsView(ClientManagerWindow &window)
    {
        return window.findChild<QScrollArea *>(QStringLiteral("detailsView"));
    }
    // The text shown in place of a client; empty while a client is shown.
    static QString message(ClientManagerWindow &window)
    {
        const auto *label = detailsView(window)->findChild<QLabel *>(QStringLiteral("detailsMessage"));
        return label ? label->text() : QString();
    }
    // The titles of the credential sets shown, in their order.
    static QStringList setTitles(ClientManagerWindow &window)
    {
        QStringList titles;
        for (const QWidget *set : detailsView(window)->findChildren<QWidget *>(QStringLiteral("serviceSet")))
            titles.append(set->findChild<QLabel *>(QStringLiteral("serviceTitle"))->text());
        return titles;
    }
    static QAction *copyJson(ClientManagerWindow &window)
    {
        return window.findChild<QAction *>(QStringLiteral("copyJsonAction"));
    }
    static QJsonObject copiedJson(ClientManagerWindow &window)
    {
        QGuiApplication::clipboard()->clear();
        copyJson(window)->trigger();
        return QJsonDocument::fromJson(QGuiApplication::clipboard()->text().toUtf8()).object();
    }

    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_ClientManagerWindow::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_ClientManagerWindow::cleanup()
{
    m_temp.reset();
}

// Set up with the per-user default, opened on another file: the window says
// where the clients are and how to get there.
void tst_ClientManagerWindow::emptyStoreNamesTheOtherDefaultDatabase()
{
    // Written only where the test's own configuration lives (ctest gives it one).
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    if (configHome.isEmpty() || !configHome.contains(QLatin1String("tallyforge-test.")))
        QSKIP("needs a configuration directory of its own (run it through ctest)");
    const QString perUser = skills::perUserCredentialPath();
    QVERIFY2(perUser.startsWith(configHome + QLatin1Char('/')), qPrintable(perUser));
    skills::ClientProfile client;
    client.name = QStringLiteral("Acme");
    client.services.insert(QStringLiteral("xero"), skills::ServiceCredential());
    client.services[QStringLiteral("xero")].clientId = QStringLiteral("id");
    TemporaryStore::seedFile(perUser, {client});
    const auto removeIt = qScopeGuard([&] { QDir(QFileInfo(perUser).path()).removeRecursively(); });

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(message(window), noClientsIn(m_temp->store()->databasePath())
                                  + QStringLiteral(" The other default database, %1, holds 1 client; open it with: "
                                                   "patrondesk -c %1.")
                                        .arg(perUser));
}

void tst_ClientManagerWindow::emptyStore()
{
    ClientManagerWindow window(m_temp->store());
    QCOMPARE(window.windowTitle(), QStringLiteral("Client Credential Manager"));
    QCOMPARE(clientList(window)->count(), 0);
    QCOMPARE(message(window), noClientsIn(m_temp->store()->databasePath()));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Loaded 0 clients"));
    QCOMPARE(shownName(window), QString());
    QVERIFY(!copyJson(window)->isEnabled());

    const QList<QToolBar *> toolBars = window.findChildren<QToolBar *>();
    QCOMPARE(toolBars.size(), 1);
    QCOMPARE(toolBars.first()->windowTitle(), QStringLiteral("Controls"));
    QCOMPARE(toolBars.first()->actions(), QList<QAction *>({window.findChild<QAction *>(QStringLiteral("refreshAction")),
                                                            copyJson(window)}));
    QCOMPARE(copyJson(window)->text(), QStringLiteral("Copy as JSON"));
}

void tst_ClientManagerWindow::listsClientsAndShowsTheFirst()
{
    addClient(QStringLiteral("Gamma"), QStringLiteral("xero"));
    addClient(QStringLiteral("Beta"), QStringLiteral("quickbooks"));
    addClient(QStringLiteral("Alpha"), QStringLiteral("deputy"));

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    QCOMPARE(clientList(window)->currentRow(), 0);
    QCOMPARE(shownName(window), QStringLiteral("Alpha"));
    QCOMPARE(setTitles(window), QStringList({QStringLiteral("Deputy")}));
    QCOMPARE(message(window), QString());
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Loaded 3 clients"));
}

void tst_ClientManagerWindow::showsLabelledFields_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("environment");
    QTest::addColumn<QString>("token"); // access and refresh token alike
    QTest::addColumn<QString>("expiresAt");
    QTest::addColumn<QString>("shownEnvironment");
    QTest::addColumn<QString>("shownToken");
    QTest::addColumn<QString>("shownExpiry");

    const QString none = QStringLiteral("\u2014");
    const QString expiry = QStringLiteral("2031-01-02T03:04:05Z");
    QTest::addRow("connected QuickBooks") << "Acme" << "qbo" << "QuickBooks Online \u2014 connection" << "sandbox"
                                          << "fake-token" << expiry << "sandbox" << "Stored" << expiry;
    QTest::addRow("QuickBooks app set of the setups")
        << "Acme" << "quickbooks" << "QuickBooks Online \u2014 app credentials" << "" << "" << "" << none
        << "Not stored" << none;
    QTest::addRow("Xero") << "Acme" << "xero" << "Xero" << "" << "fake-token" << expiry << none << "Stored" << expiry;
    QTest::addRow("Deputy") << "Acme" << "deputy" << "Deputy" << "production" << "" << "" << "production"
                            << "Not stored" << none;
    // Names and keys from the shared database are shown as written, markup and all.
    QTest::addRow("markup in name and unknown key")
        << "<b>x</b> & <a href=\"https://example.invalid\">y</a>" << "R&D <i>crm</i>" << "R&D <i>crm</i>"
        << "<img src=x>" << "" << "" << "<img src=x>" << "Not stored" << none;
}

void tst_ClientManagerWindow::showsLabelledFields()
{
    QFETCH(QString, name);
    QFETCH(QString, key);
    QFETCH(QString, title);
    QFETCH(QString, environment);
    QFETCH(QString, token);
    QFETCH(QString, expiresAt);
    QFETCH(QString, shownEnvironment);
    QFETCH(QString, shownToken);
    QFETCH(QString, shownExpiry);

    ServiceCredential set = addressed(QStringLiteral("app-id"), environment, QString());
    set.accessToken = token;
    set.refreshToken = token;
    set.expiresAt = expiresAt;
    m_temp->seed(name, {{key, set}});

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(shownName(window), name);
    QCOMPARE(setTitles(window), QStringList({title}));
    const QMap<QString, QString> expected{{QStringLiteral("clientName"), name},
                                          {QStringLiteral("serviceTitle"), title},
                                          {QStringLiteral("clientId"), QStringLiteral("app-id")},
                                          {QStringLiteral("environment"), shownEnvironment},
                                          {QStringLiteral("region"), QStringLiteral("\u2014")},
                                          {QStringLiteral("accessToken"), shownToken},
                                          {QStringLiteral("refreshToken"), shownToken},
                                          {QStringLiteral("expiresAt"), shownExpiry}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QList<QLabel *> labels = detailsView(window)->findChildren<QLabel *>(it.key());
        QVERIFY2(labels.size() == 1, qPrintable(it.key()));
        QCOMPARE(labels.first()->text(), it.value());
        QVERIFY2(labels.first()->textFormat() == Qt::PlainText, qPrintable(it.key()));
    }
    // The words beside the values, in the order they are shown.
    const auto *form = detailsView(window)->findChild<QFormLayout *>();
    QVERIFY(form);
    QStringList captions;
    for (int row = 0; row < form->rowCount(); ++row)
        captions.append(qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text());
    QCOMPARE(captions, QStringList({QStringLiteral("Client ID:"), QStringLiteral("Environment:"),
                                    QStringLiteral("Region:"), QStringLiteral("Access token:"),
                                    QStringLiteral("Refresh token:"), QStringLiteral("Access token expires:")}));
    QVERIFY(copyJson(window)->isEnabled());
}

void tst_ClientManagerWindow::copyAsJsonIsTheIndentedAddressingFields()
{
    ClientProfile acme;
    acme.name = QStringLiteral("Acme");
    acme.services.insert(QStringLiteral("xero"), addressed(QStringLiteral("xero-app"), QString(), QStringLiteral("au")));
    acme.services.insert(QStringLiteral("qbo"), addressed(QStringLiteral("qbo-app"), QStringLiteral("sandbox"), QString()));
    m_temp->seed(acme);

    ClientManagerWindow window(m_temp->store());
    QGuiApplication::clipboard()->clear();
    copyJson(window)->trigger();
    const QString expected = QStringLiteral(
        "{\n"
        "    \"name\": \"Acme\",\n"
        "    \"services\": {\n"
        "        \"qbo\": {\n"
        "            \"clientId\": \"qbo-app\",\n"
        "            \"environment\": \"sandbox\",\n"
        "            \"region\": \"\"\n"
        "        },\n"
        "        \"xero\": {\n"
        "            \"clientId\": \"xero-app\",\n"
        "            \"environment\": \"\",\n"
        "            \"region\": \"au\"\n"
        "        }\n"
        "    }\n"
        "}\n");
    QCOMPARE(QGuiApplication::clipboard()->text(), expected);
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Copied as JSON"));

    // With nothing shown there is nothing to copy, and the clipboard keeps what it had.
    window.findChild<QLineEdit *>(QStringLiteral("clientFilter"))->setText(QStringLiteral("nobody"));
    QVERIFY(!copyJson(window)->isEnabled());
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    copyJson(window)->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
}

void tst_ClientManagerWindow::neverShowsSecretsOrTokens()
{
    // Every field filled with a value that names it, so any leak is found by name.
    ServiceCredential full;
    full.clientId = QStringLiteral("shown-client-id");
    full.clientSecret = QStringLiteral("fake-client-secret");
    full.refreshToken = QStringLiteral("fake-refresh-token");
    full.accessToken = QStringLiteral("fake-access-token");
    full.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    full.tenantId = QStringLiteral("fake-tenant-id");
    full.scope = QStringLiteral("fake-scope");
    full.tokenType = QStringLiteral("fake-token-type");
    full.idToken = QStringLiteral("fake-id-token");
    full.region = QStringLiteral("shown-region");
    full.environment = QStringLiteral("shown-environment");
    full.endpoint = QStringLiteral("fake-endpoint");
    full.realmId = QStringLiteral("fake-realm-id");
    ClientProfile client;
    client.name = QStringLiteral("Filled");
    client.services.insert(QStringLiteral("deputy"), full);
    client.services.insert(QStringLiteral("qbo"), full);
    m_temp->seed(client);

    ClientManagerWindow window(m_temp->store());
    const QJsonObject copied = copiedJson(window);
    const QString shown = everyText(&window).join(QLatin1Char('\n'));
    QVERIFY2(!shown.contains(QStringLiteral("fake")), "a secret, token or other hidden field is shown");
    for (const QString &field : {QStringLiteral("shown-client-id"), QStringLiteral("shown-region"),
                                 QStringLiteral("shown-environment"), QStringLiteral("2031-01-02T03:04:05Z")})
        QCOMPARE(shown.count(field), 2); // once per set
    QCOMPARE(setTitles(window), QStringList({QStringLiteral("Deputy"), QStringLiteral("QuickBooks Online \u2014 connection")}));

    const QString json = QString::fromUtf8(QJsonDocument(copied).toJson());
    QVERIFY2(!json.contains(QStringLiteral("fake")), "a secret, token or other hidden field is copied");
    QCOMPARE(copied.value(QStringLiteral("name")).toString(), QStringLiteral("Filled"));
    const QJsonObject services = copied.value(QStringLiteral("services")).toObject();
    QCOMPARE(services.keys(), QStringList({QStringLiteral("deputy"), QStringLiteral("qbo")}));
    for (const QString &key : services.keys()) {
        const QJsonObject set = services.value(key).toObject();
        QCOMPARE(set.keys(),
                 QStringList({QStringLiteral("clientId"), QStringLiteral("environment"), QStringLiteral("region")}));
        QCOMPARE(set.value(QStringLiteral("clientId")).toString(), QStringLiteral("shown-client-id"));
    }
}

void tst_ClientManagerWindow::choosingAClientShowsItsOwnSummary()
{
    // Names that differ only in case are different clients; each row shows its own.
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
    addClient(QStringLiteral("acme"), QStringLiteral("xero"));
    addClient(QStringLiteral("Beta"), QStringLiteral("deputy"));

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Acme"), QStringLiteral("acme"), QStringLiteral("Beta")}));
    ModalAnswerer answerer;

    for (int row : {1, 2, 0}) {
        clientList(window)->setCurrentRow(row);
        const QString name = clientList(window)->item(row)->text();
        QCOMPARE(shownName(window), name);
        QStringList titles;
        for (const QString &key : m_temp->store()->clientForListedName(name)->services.keys())
            titles.append(skills::ServiceCatalog::displayNameOf(key));
        QCOMPARE(setTitles(window), titles);
        const QJsonObject summary = copiedJson(window);
        QCOMPARE(summary.value(QStringLiteral("name")).toString(), name);
        QCOMPARE(summary.value(QStringLiteral("services")).toObject().keys(),
                 m_temp->store()->clientForListedName(name)->services.keys());
    }
    QCOMPARE(answerer.count(), 0);
}

void tst_ClientManagerWindow::filterAndOrder_data()
{
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");
    const QString arzt = QStringLiteral("Arzt");
    const QString aerzte = QStringLiteral("Ärzte Müller");
    const QString zuerich = QStringLiteral("Zürich AG");
    const QString beta = QStringLiteral("beta");
    QTest::addRow("no filter: as people read them") << QString() << QStringList{arzt, aerzte, beta, zuerich};
    QTest::addRow("letter case aside") << QStringLiteral("ARZ") << QStringList{arzt, aerzte};
    QTest::addRow("accents aside") << QStringLiteral("zuri") << QStringList{zuerich};
    QTest::addRow("accented filter, plain name") << QStringLiteral("ärzt") << QStringList{arzt, aerzte};
    QTest::addRow("anywhere in the name") << QStringLiteral("ller") << QStringList{aerzte};
    QTest::addRow("surrounding blanks") << QStringLiteral("  beta ") << QStringList{beta};
    QTest::addRow("nothing matches") << QStringLiteral("nobody") << QStringList();
}

void tst_ClientManagerWindow::filterAndOrder()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);

    for (const QString &name : {QStringLiteral("Zürich AG"), QStringLiteral("Ärzte Müller"), QStringLiteral("beta"),
                                QStringLiteral("Arzt")})
        addClient(name, QStringLiteral("xero"));
    QStringList storeOrder;
    for (const skills::ClientProfile &client : m_temp->store()->clients())
        storeOrder.append(client.name);

    ClientManagerWindow window(m_temp->store());
    auto *field = window.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    QVERIFY(field);
    field->setText(filter);
    QCOMPARE(rows(clientList(window)), shown);
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("clientCount"))->text(),
             QStringLiteral("%1 of 4 clients").arg(shown.size()));
    if (shown.isEmpty())
        QCOMPARE(message(window), QStringLiteral("No client matches the filter."));
    else
        QCOMPARE(shownName(window), shown.first());
    // What the window shows is its own order; the store keeps its own.
    QStringList after;
    for (const skills::ClientProfile &client : m_temp->store()->clients())
        after.append(client.name);
    QCOMPARE(after, storeOrder);

    // The chosen client stays chosen while the filter still shows it.
    field->clear();
    clientList(window)->setCurrentRow(3);
    QCOMPARE(shownName(window), QStringLiteral("Zürich AG"));
    QTest::keyClicks(field, QStringLiteral("a"));
    QCOMPARE(shownName(window), QStringLiteral("Zürich AG"));
}

void tst_ClientManagerWindow::splitterAndRefreshKey()
{
    ClientManagerWindow window(m_temp->store());
    auto *splitter = window.findChild<QSplitter *>(QStringLiteral("splitter"));
    QVERIFY(splitter);
    QCOMPARE(splitter->count(), 2);
    QVERIFY(splitter->isAncestorOf(clientList(window)));
    QCOMPARE(splitter->widget(1)->objectName(), QStringLiteral("detailsView"));
    QCOMPARE(window.findChild<QAction *>(QStringLiteral("refreshAction"))->shortcut(),
             QKeySequence(QKeySequence::Refresh));
}

void tst_ClientManagerWindow::listedClientGoneWarns()
{
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
    // The name is shown as written: markup from the shared database is never rendered.
    const QString beta = QStringLiteral("Beta <b style=\"color:red\">SUSPENDED</b>");
    addClient(beta, QStringLiteral("xero"));
    ClientManagerWindow window(m_temp->store());
    QCOMPARE(shownName(window), QStringLiteral("Acme"));

    {
        // Unannounced, as between a change and the signal that shows it.
        const QSignalBlocker quiet(m_temp->store());
        QString error;
        QVERIFY2(m_temp->store()->removeClient(beta, &error), qPrintable(error));
    }
    QCOMPARE(rows(clientList(window)), QStringList({QStringLiteral("Acme"), beta}));

    ModalAnswerer answerer;
    clientList(window)->setCurrentRow(1);

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("warning"));
    QCOMPARE(answerer.last().title, QStringLiteral("Missing client"));
    QCOMPARE(answerer.last().text, QStringLiteral("Client %1 could not be found.").arg(beta));
    QCOMPARE(answerer.last().textFormat, Qt::PlainText);
    // The details keep showing the client shown before.
    QCOMPARE(shownName(window), QStringLiteral("Acme"));
    QCOMPARE(setTitles(window), QStringList({QStringLiteral("QuickBooks Online \u2014 connection")}));
}

bool tst_ClientManagerWindow::mergeInAnotherProcess(const QString &client)
{
    QProcess worker;
    worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker")),
                 {QStringLiteral("merge"), m_temp->store()->databasePath(), client, QStringLiteral("deputy"),
                  QStringLiteral("1"), QStringLiteral("fake")});
    return worker.waitForFinished(60000) && worker.exitStatus() == QProcess::NormalExit && worker.exitCode() == 0;
}

QString tst_ClientManagerWindow::shownName(ClientManagerWindow &window)
{
    const auto *label = detailsView(window)->findChild<QLabel *>(QStringLiteral("clientName"));
    return label ? label->text() : QString();
}

void tst_ClientManagerWindow::refreshReadsTheFile()
{
    // Not watching: only Refresh can bring the other program's client in.
    m_temp->store()->setWatchInterval(0);
    addClient(QStringLiteral("Beta"), QStringLiteral("qbo"));
    addClient(QStringLiteral("Gamma"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    clientList(window)->setCurrentRow(1);

    QVERIFY(mergeInAnotherProcess(QStringLiteral("Acme")));
    QCOMPARE(rows(clientList(window)), QStringList({QStringLiteral("Beta"), QStringLiteral("Gamma")}));

    window.findChild<QToolBar *>()->actions().first()->trigger();

    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    QCOMPARE(clientList(window)->currentItem()->text(), QStringLiteral("Gamma"));
    QCOMPARE(shownName(window), QStringLiteral("Gamma"));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Refreshed"));
}

void tst_ClientManagerWindow::otherProgramsWritesArriveAndKeepTheChoice()
{
    addClient(QStringLiteral("Beta"), QStringLiteral("qbo"));
    addClient(QStringLiteral("Gamma"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    clientList(window)->setCurrentRow(1);

    QVERIFY(mergeInAnotherProcess(QStringLiteral("Acme")));
    QTRY_COMPARE_WITH_TIMEOUT(rows(clientList(window)),
                              QStringList({QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}),
                              1000);
    QCOMPARE(clientList(window)->currentItem()->text(), QStringLiteral("Gamma"));
    QCOMPARE(shownName(window), QStringLiteral("Gamma"));

    // This program's own write keeps it too; a removed choice falls back to the first.
    addClient(QStringLiteral("Delta"), QStringLiteral("xero"));
    QCOMPARE(clientList(window)->currentItem()->text(), QStringLiteral("Gamma"));
    QString error;
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Gamma"), &error), qPrintable(error));
    QCOMPARE(clientList(window)->currentRow(), 0);
    QCOMPARE(shownName(window), QStringLiteral("Acme"));
}

// What the operator is told is tooling's (tst_opencredentialstore); the window
// itself must still open over the empty store.
void tst_ClientManagerWindow::opensOverAStoreThatDidNotLoad()
{
    QString openError;
    const QString garbage = m_temp->writeGarbage(QStringLiteral("garbage.sqlite"), &openError);
    QVERIFY(!garbage.isEmpty());
    CredentialStore store;
    QVERIFY(!store.loadFromFile(garbage, nullptr));

    ClientManagerWindow window(&store);
    QCOMPARE(message(window), QStringLiteral("No credential database is open."));
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Loaded 0 clients"));
}

void tst_ClientManagerWindow::commandLine()
{
    const testenv::RunResult version = testenv::run(testenv::program(QStringLiteral("patrondesk")),
                                                    {QStringLiteral("--version")});
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.out).trimmed(), QStringLiteral("ClientManager 1.0.0"));

    const testenv::RunResult help = testenv::run(testenv::program(QStringLiteral("patrondesk")),
                                                 {QStringLiteral("--help")});
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    QVERIFY2(text.contains(QStringLiteral("Manage multi-client credential sets for Deputy, Xero, and QuickBooks")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("-c, --credentials <file>")), qPrintable(text));
}

void tst_ClientManagerWindow::opensTheProgramRelativeFileByDefault_data()
{
    testenv::addDatabaseLocationRows();
}

void tst_ClientManagerWindow::opensTheProgramRelativeFileByDefault()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedFile);
    testenv::checkOpensDatabase(QStringLiteral("patrondesk"), arguments, expectedFile);
}

QTEST_MAIN(tst_ClientManagerWindow)
#include "tst_clientmanagerwindow.moc"
