/*
 * Tests the client credential window against a throwaway credential store: each case seeds
 * clients, builds a window over the store, and reads back what it shows by finding child widgets
 * and actions by object name. The file-scope helpers build an addressing-only credential set, read
 * list columns and gather every visible text for leak searches. The class's private helpers reach
 * the list, the details pane, the counters and the JSON copy action. QtTest calls init before and
 * cleanup after each case, so every case starts on an empty store of its own. Several cases write
 * through the store, a second store or a worker process, then wait for the window to catch up.
 * main pins the time zone so expiry texts compare exactly.
 */
#include "patrondesk/clientmanagerwindow.h"
#include "patrondesk/patrondeskprogram.h"
#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "skills/common/expirytime.h"
#include "skills/services/servicecatalog.h"
#include "tooling/clientfilter.h"
#include "tooling/clientlistmodel.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tests/support/testenvironment.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QFormLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QSplitter>
#include <QCheckBox>
#include <QLocale>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTreeView>
#include <QMenuBar>
#include <QProcess>
#include <QScopeGuard>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTimer>
#include <QTest>
#include <QToolBar>

#include <memory>

using skills::RenewalCause;

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

namespace {

// Fills only the client ID, environment and region; every token, secret and expiry keeps its
// default, so a set made here reads as not connected unless a test adds tokens afterwards.
ServiceCredential addressed(const QString &clientId, const QString &environment, const QString &region)
{
    ServiceCredential set;
    set.clientId = clientId;
    set.environment = environment;
    set.region = region;
    return set;
}

// Reads one column's display text for every top-level row in the view's own model, so the result
// follows whatever filter and sort the window applies; in these tests column 0 is the client name
// and column 1 the health text.
QStringList rows(const QTreeView *list, int column = 0)
{
    QStringList texts;
    for (int i = 0; i < list->model()->rowCount(); ++i)
        texts.append(list->model()->index(i, column).data().toString());
    return texts;
}

// The current index may sit on any column, so the name is read from column 0 of the same row; with
// nothing current the result is an empty string.
QString currentName(const QTreeView *list)
{
    const QModelIndex current = list->currentIndex();
    return current.isValid() ? current.siblingAtColumn(0).data().toString() : QString();
}

// The row number counts in the view's model, after filtering and sorting, not in the store's
// order; the window shows the client of whatever row becomes current.
void choose(QTreeView *list, int row)
{
    list->setCurrentIndex(list->model()->index(row, 0));
}

// Every text the window holds, whether shown, offered or hinted, to search for leaks.
QStringList everyText(QWidget *window)
{
    // Starts from the window title, then adds each descendant's tool tip and accessible name,
    // label and line-edit text, both list columns and any status message, so a secret is caught
    // wherever it might surface.
    QStringList texts{window->windowTitle()};
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        texts.append(widget->toolTip());
        texts.append(widget->accessibleName());
        if (auto *label = qobject_cast<QLabel *>(widget))
            texts.append(label->text());
        if (auto *edit = qobject_cast<QLineEdit *>(widget))
            texts.append(edit->text());
        if (auto *list = qobject_cast<QTreeView *>(widget)) {
            texts.append(rows(list, 0));
            texts.append(rows(list, 1));
        }
        if (auto *bar = qobject_cast<QStatusBar *>(widget))
            texts.append(bar->currentMessage());
    }
    // Actions are QObjects rather than widgets, so their texts and tool tips need a separate pass.
    for (QAction *action : window->findChildren<QAction *>())
        texts << action->text() << action->toolTip();
    return texts;
}

} // namespace

namespace {
// The empty state names the file and the commands that add a client to it.
QString noClientsIn(const QString &database)
{
    // The same path fills every %1, so for a store at /tmp/c.sqlite the text names /tmp/c.sqlite
    // three times, once bare and twice inside the two commands.
    return QStringLiteral("No clients in %1. Add one to this file with: setupwizard -c %1 (or, in a terminal: "
                          "setupconsole -c %1).")
        .arg(database);
}
} // namespace

// Each private slot is one QtTest case, run in declaration order with init before and cleanup
// after it; a slot ending in _data supplies the rows for the slot of the same name without the
// suffix.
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
    void oneClientsChangeUpdatesOnlyItsRow_data();
    void oneClientsChangeUpdatesOnlyItsRow();
    void healthColumn_data();
    void healthColumn();
    void healthMovesWithTheClock();
    void healthColumnSortsWorstFirst();
    void nameColumnFitsTheNames();
    void attentionFilterAndCount();
    void expiryTexts_data();
    void expiryTexts();
    void findAndDownKeys();
    void longNamesDoNotWidenTheWindow();
    void refreshReadsTheFile();
    void otherProgramsWritesArriveAndKeepTheChoice();
    void renewalFailureElsewhereReachesTheHealthColumn();
    void opensOverAStoreThatDidNotLoad();
    void commandLine();
    void opensTheProgramRelativeFileByDefault_data();
    void opensTheProgramRelativeFileByDefault();
    void makesNoDatabaseWhereNoneIs();

private:
    // Seeds one client with a single set under serviceKey; its client ID is the name plus "-id",
    // so "Beta" gets "Beta-id", and environment and region stay empty.
    void addClient(const QString &name, const QString &serviceKey)
    {
        m_temp->seed(name, {{serviceKey, addressed(name + QStringLiteral("-id"), QString(), QString())}});
    }
    // Runs the separate worker program against this test's database, so the write comes from
    // outside the window's process.
    bool mergeInAnotherProcess(const QString &client);
    static QString shownName(ClientManagerWindow &window);
    // Every lookup below goes by object name, so renaming a widget or action in the window breaks
    // these helpers.
    static QTreeView *clientList(ClientManagerWindow &window)
    {
        return window.findChild<QTreeView *>(QStringLiteral("clientList"));
    }
    // The status count label, whose text switches between forms such as "3 clients" and "2 of 4
    // clients shown".
    static QString total(ClientManagerWindow &window)
    {
        return window.findChild<QLabel *>(QStringLiteral("clientTotal"))->text();
    }
    // The checkable filter whose text also carries the number of clients needing a person, as in
    // "Needs attention (2)".
    static QCheckBox *attention(ClientManagerWindow &window)
    {
        return window.findChild<QCheckBox *>(QStringLiteral("attentionFilter"));
    }
    // The text of the details' field \a objectName in the \a set th set shown.
    static QString field(ClientManagerWindow &window, const QString &objectName, int set = 0)
    {
        // The sets come in findChildren order. A set index past the end, or a missing label,
        // returns a marker string instead of failing, so the comparison prints what was absent.
        // For example, asking for set 2 while two sets are shown gives "<no set 2>".
        const QList<QWidget *> sets = detailsView(window)->findChildren<QWidget *>(QStringLiteral("serviceSet"));
        if (set >= sets.size())
            return QStringLiteral("<no set %1>").arg(set);
        const auto *label = sets.at(set)->findChild<QLabel *>(objectName);
        return label ? label->text() : QStringLiteral("<no %1>").arg(objectName);
    }
    static QScrollArea *detailsView(ClientManagerWindow &window)
    {
        return window.findChild<QScrollArea *>(QStringLiteral("detailsView"));
    }
    // The text shown in place of a client; empty while a client is shown.
    static QString message(ClientManagerWindow &window)
    {
        // A missing label reads as an empty string, the same as a label with no text.
        const auto *label = detailsView(window)->findChild<QLabel *>(QStringLiteral("detailsMessage"));
        return label ? label->text() : QString();
    }
    // The titles of the credential sets shown, in their order.
    static QStringList setTitles(ClientManagerWindow &window)
    {
        QStringList titles;
        // Assumes each serviceSet carries a serviceTitle label; the order is the order in which
        // findChildren meets the sets.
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
        // The clipboard is cleared first, so a disabled action, which copies nothing, yields an
        // empty object rather than an earlier copy.
        QGuiApplication::clipboard()->clear();
        copyJson(window)->trigger();
        return QJsonDocument::fromJson(QGuiApplication::clipboard()->text().toUtf8()).object();
    }

    // One store per test: made in init and destroyed in cleanup.
    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_ClientManagerWindow::init()
{
    // A store that fails to open stops the test here, with the store's own error text as the
    // failure message.
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_ClientManagerWindow::cleanup()
{
    // Dropping the store here ensures the next case's init starts from a new one.
    m_temp.reset();
}

// Set up with the per-user default, opened on another file: the window says
// where the clients are and how to get there.
void tst_ClientManagerWindow::emptyStoreNamesTheOtherDefaultDatabase()
{
    // Written only where the test's own configuration lives (ctest gives it one).
    const QString configHome = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The case writes into the per-user configuration and later removes that whole folder. It
    // therefore runs only when XDG_CONFIG_HOME points at a directory carrying the test marker in
    // its name.
    if (configHome.isEmpty() || !configHome.contains(QLatin1String("tallyforge-test.")))
        QSKIP("needs a configuration directory of its own (run it through ctest)");
    const QString perUser = skills::perUserCredentialPath();
    // The per-user file must lie inside that directory, or the cleanup below would remove a folder
    // outside the test's own.
    QVERIFY2(perUser.startsWith(configHome + QLatin1Char('/')), qPrintable(perUser));
    skills::ClientProfile client;
    client.name = QStringLiteral("Acme");
    client.services.insert(QStringLiteral("xero"), skills::ServiceCredential());
    client.services[QStringLiteral("xero")].clientId = QStringLiteral("id");
    // One client goes into the per-user file, while the window is opened over the temporary store,
    // which stays empty.
    TemporaryStore::seedFile(perUser, {client});
    // The guard removes the per-user folder when the function returns, including when a QCOMPARE
    // fails first.
    const auto removeIt = qScopeGuard([&] { QDir(QFileInfo(perUser).path()).removeRecursively(); });

    ClientManagerWindow window(m_temp->store());
    // The expected message is the empty-store text, then a note naming the per-user file, its
    // count of 1 client, and the command that opens it.
    QCOMPARE(message(window),
             noClientsIn(m_temp->store()->databasePath())
                 + QStringLiteral(" The other default database, %1, holds 1 client; open it with: "
                                  "patrondesk -c %1.")
                       .arg(perUser));
}

void tst_ClientManagerWindow::emptyStore()
{
    ClientManagerWindow window(m_temp->store());
    // The title uses an em dash, and the accessible name must equal it exactly.
    QCOMPARE(window.windowTitle(), QStringLiteral("patrondesk \u2014 Client Credentials"));
    QCOMPARE(window.accessibleName(), window.windowTitle());
    // With no clients, nothing is current: no client name in the details, a message naming the
    // file, zero counts, and Copy as JSON disabled.
    QCOMPARE(clientList(window)->model()->rowCount(), 0);
    QCOMPARE(message(window), noClientsIn(m_temp->store()->databasePath()));
    QCOMPARE(total(window), QStringLiteral("0 clients"));
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (0)"));
    QCOMPARE(shownName(window), QString());
    QVERIFY(!copyJson(window)->isEnabled());

    // Exactly one tool bar holds refresh and then copy in that order; refreshReadsTheFile triggers
    // its first action as refresh.
    const QList<QToolBar *> toolBars = window.findChildren<QToolBar *>();
    QCOMPARE(toolBars.size(), 1);
    QCOMPARE(toolBars.first()->windowTitle(), QStringLiteral("Controls"));
    QCOMPARE(toolBars.first()->actions(),
             QList<QAction *>({window.findChild<QAction *>(QStringLiteral("refreshAction")), copyJson(window)}));
    QCOMPARE(copyJson(window)->text(), QStringLiteral("Copy as JSON"));
}

void tst_ClientManagerWindow::listsClientsAndShowsTheFirst()
{
    // Clients are seeded in reverse alphabetical order, so the sorted list shows the window orders
    // names itself.
    addClient(QStringLiteral("Gamma"), QStringLiteral("xero"));
    addClient(QStringLiteral("Beta"), QStringLiteral("quickbooks"));
    addClient(QStringLiteral("Alpha"), QStringLiteral("deputy"));

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    // On opening, the first row becomes current and its details are shown, with no message in
    // their place.
    QCOMPARE(clientList(window)->currentIndex().row(), 0);
    QCOMPARE(shownName(window), QStringLiteral("Alpha"));
    QCOMPARE(setTitles(window), QStringList({QStringLiteral("Deputy")}));
    QCOMPARE(message(window), QString());
    // The status bar counts what the list holds, and agrees as it changes.
    QCOMPARE(total(window), QStringLiteral("3 clients"));
    // The count is compared right after each removal with no wait, so it must follow the store's
    // changes synchronously.
    QString error;
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Beta"), &error), qPrintable(error));
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Gamma"), &error), qPrintable(error));
    QCOMPARE(total(window), QStringLiteral("1 client"));
    // A filter that matches nothing switches the count to the "shown" form: 0 of the 1 remaining
    // client.
    window.findChild<QLineEdit *>(QStringLiteral("clientFilter"))->setText(QStringLiteral("nobody"));
    QCOMPARE(total(window), QStringLiteral("0 of 1 client shown"));

    // Thousands are grouped as the locale writes them.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QCOMPARE(tooling::ClientFilter::clientCount(2000), QStringLiteral("2,000 clients"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    QCOMPARE(tooling::ClientFilter::clientCount(2000), QStringLiteral("2.000 clients"));
    QLocale::setDefault(before);
}

// Each row seeds one client with one set under the given key. The token column fills both the
// access and the refresh token, and the "shown" columns give what the details display for those
// inputs.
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
    QTest::addColumn<QString>("shownHealth");

    // The em dash stands in the details for a field with no value.
    const QString none = QStringLiteral("\u2014");
    const QString expiry = QStringLiteral("2031-01-02T03:04:05Z");
    // With TZ pinned in main, this January instant at 03:04:05 UTC shows as 04:04:05 +01:00 CET,
    // followed by the stored text exactly as written.
    const QString shownExpiry = QStringLiteral("2031-01-02 04:04:05 +01:00 CET (stored: 2031-01-02T03:04:05Z)");
    QTest::addRow("connected QuickBooks") << "Acme"
                                          << "qbo"
                                          << "QuickBooks Online \u2014 connection"
                                          << "sandbox"
                                          << "fake-token" << expiry << "sandbox"
                                          << "Stored" << shownExpiry << "ok";
    // Empty tokens and expiry give "Not stored", "not stored" and "not connected"; the empty
    // environment shows as the dash.
    QTest::addRow("QuickBooks app set of the setups") << "Acme"
                                                      << "quickbooks"
                                                      << "QuickBooks Online \u2014 app credentials"
                                                      << ""
                                                      << ""
                                                      << "" << none << "Not stored"
                                                      << "not stored"
                                                      << "not connected";
    // Xero with an empty environment still shows as ok, because the tokens and a future expiry are
    // present.
    QTest::addRow("Xero") << "Acme"
                          << "xero"
                          << "Xero"
                          << ""
                          << "fake-token" << expiry << none << "Stored" << shownExpiry << "ok";
    QTest::addRow("Deputy") << "Acme"
                            << "deputy"
                            << "Deputy"
                            << "production"
                            << ""
                            << ""
                            << "production"
                            << "Not stored"
                            << "not stored"
                            << "not connected";
    // Names and keys from the shared database are shown as written, markup and all.
    QTest::addRow("markup in name and unknown key") << "<b>x</b> & <a href=\"https://example.invalid\">y</a>"
                                                    << "R&D <i>crm</i>"
                                                    << "R&D <i>crm</i>"
                                                    << "<img src=x>"
                                                    << ""
                                                    << ""
                                                    << "<img src=x>"
                                                    << "Not stored"
                                                    << "not stored"
                                                    << "not connected";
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
    QFETCH(QString, shownHealth);

    // Every row uses client ID "app-id" and no region, so the region, realm, tenant and endpoint
    // fields all show the dash.
    ServiceCredential set = addressed(QStringLiteral("app-id"), environment, QString());
    set.accessToken = token;
    set.refreshToken = token;
    set.expiresAt = expiresAt;
    m_temp->seed(name, {{key, set}});

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(shownName(window), name);
    QCOMPARE(setTitles(window), QStringList({title}));
    const QString none = QStringLiteral("\u2014");
    // Keys are object names of labels in the details pane. Each must occur exactly once and show
    // the given value.
    const QMap<QString, QString> expected{{QStringLiteral("clientName"), name},
                                          {QStringLiteral("serviceTitle"), title},
                                          {QStringLiteral("health"), shownHealth},
                                          {QStringLiteral("clientId"), QStringLiteral("app-id")},
                                          {QStringLiteral("environment"), shownEnvironment},
                                          {QStringLiteral("region"), none},
                                          {QStringLiteral("realmId"), none},
                                          {QStringLiteral("tenantId"), none},
                                          {QStringLiteral("endpoint"), none},
                                          {QStringLiteral("accessToken"), shownToken},
                                          {QStringLiteral("refreshToken"), shownToken},
                                          {QStringLiteral("expiresAt"), shownExpiry},
                                          {QStringLiteral("lastRenewal"), QStringLiteral("none recorded")}};
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        const QList<QLabel *> labels = detailsView(window)->findChildren<QLabel *>(it.key());
        QVERIFY2(labels.size() == 1, qPrintable(it.key()));
        QCOMPARE(labels.first()->text(), it.value());
        // A rich-text label would render the markup row's tags instead of showing them, so plain
        // text is required for every field.
        QVERIFY2(labels.first()->textFormat() == Qt::PlainText, qPrintable(it.key()));
    }
    // The words beside the values, in the order they are shown.
    const auto *form = detailsView(window)->findChild<QFormLayout *>();
    QVERIFY(form);
    QStringList captions;
    // Reads the caption in the label role of each form row. The list compared is the same for
    // every service, so a Deputy set still shows the Realm ID and Xero tenant rows, with dashes.
    for (int row = 0; row < form->rowCount(); ++row)
        captions.append(qobject_cast<QLabel *>(form->itemAt(row, QFormLayout::LabelRole)->widget())->text());
    QCOMPARE(captions,
             QStringList({QStringLiteral("Health:"), QStringLiteral("Client ID:"), QStringLiteral("Environment:"),
                          QStringLiteral("Region:"), QStringLiteral("Realm ID:"), QStringLiteral("Xero tenant:"),
                          QStringLiteral("Deputy endpoint:"), QStringLiteral("Access token:"),
                          QStringLiteral("Refresh token:"), QStringLiteral("Access token expires:"),
                          QStringLiteral("Last renewal:")}));
    // Showing a client enables copying it.
    QVERIFY(copyJson(window)->isEnabled());
}

void tst_ClientManagerWindow::copyAsJsonIsTheIndentedAddressingFields()
{
    // The two sets fill different fields, Xero a region and tenant and QuickBooks an environment,
    // so the copy is checked per service.
    ClientProfile acme;
    acme.name = QStringLiteral("Acme");
    ServiceCredential xero = addressed(QStringLiteral("xero-app"), QString(), QStringLiteral("au"));
    xero.tenantId = QStringLiteral("tenant-1");
    acme.services.insert(QStringLiteral("xero"), xero);
    acme.services.insert(QStringLiteral("qbo"),
                         addressed(QStringLiteral("qbo-app"), QStringLiteral("sandbox"), QString()));
    m_temp->seed(acme);

    ClientManagerWindow window(m_temp->store());
    // Clearing first ensures the text read back comes from this trigger.
    QGuiApplication::clipboard()->clear();
    copyJson(window)->trigger();
    const QString text = QGuiApplication::clipboard()->text();
    // A four-space indent before the first key means indented output, with the name leading.
    QVERIFY2(text.startsWith(QStringLiteral("{\n    \"name\": \"Acme\",\n")), qPrintable(text)); // indented
    const QJsonObject copied = QJsonDocument::fromJson(text.toUtf8()).object();
    const QJsonObject services = copied.value(QStringLiteral("services")).toObject();
    // QJsonObject keeps its keys sorted, so this order is alphabetical whatever order the window
    // wrote.
    QCOMPARE(services.keys(), QStringList({QStringLiteral("qbo"), QStringLiteral("xero")}));
    // The keys `tallyforge export` writes for a set without its secrets.
    const QStringList exportKeys{
        QStringLiteral("client_id"),  QStringLiteral("endpoint"),  QStringLiteral("environment"),
        QStringLiteral("expires_at"), QStringLiteral("realm_id"),  QStringLiteral("region"),
        QStringLiteral("scope"),      QStringLiteral("tenant_id"), QStringLiteral("token_type")};
    // Every set carries exactly these nine keys, filled or empty, and nothing else: no secret,
    // token or ID token key.
    for (const QString &key : services.keys())
        QCOMPARE(services.value(key).toObject().keys(), exportKeys);
    const QJsonObject copiedXero = services.value(QStringLiteral("xero")).toObject();
    QCOMPARE(copiedXero.value(QStringLiteral("client_id")).toString(), QStringLiteral("xero-app"));
    QCOMPARE(copiedXero.value(QStringLiteral("region")).toString(), QStringLiteral("au"));
    QCOMPARE(copiedXero.value(QStringLiteral("tenant_id")).toString(), QStringLiteral("tenant-1"));
    QCOMPARE(services.value(QStringLiteral("qbo")).toObject().value(QStringLiteral("environment")).toString(),
             QStringLiteral("sandbox"));
    // Copying reports itself in the status bar.
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Copied as JSON"));

    // With nothing shown there is nothing to copy, and the clipboard keeps what it had.
    window.findChild<QLineEdit *>(QStringLiteral("clientFilter"))->setText(QStringLiteral("nobody"));
    // With the filter hiding every client, nothing is shown and the action is disabled.
    QVERIFY(!copyJson(window)->isEnabled());
    // The clipboard gets a marker first; triggering a disabled QAction does nothing, so the marker
    // must survive.
    QGuiApplication::clipboard()->setText(QStringLiteral("kept"));
    copyJson(window)->trigger();
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("kept"));
}

void tst_ClientManagerWindow::neverShowsSecretsOrTokens()
{
    // Every field filled with a value that names it, so any leak is found by name.
    ServiceCredential full;
    // Hidden values start with "fake", shown ones with "shown", and scope and token type with
    // "copied", because those two appear only in the JSON copy.
    full.clientId = QStringLiteral("shown-client-id");
    full.clientSecret = QStringLiteral("fake-client-secret");
    full.refreshToken = QStringLiteral("fake-refresh-token");
    full.accessToken = QStringLiteral("fake-access-token");
    full.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    full.tenantId = QStringLiteral("shown-tenant-id");
    full.scope = QStringLiteral("copied-scope");
    full.tokenType = QStringLiteral("copied-token-type");
    full.idToken = QStringLiteral("fake-id-token");
    full.region = QStringLiteral("shown-region");
    full.environment = QStringLiteral("shown-environment");
    full.endpoint = QStringLiteral("shown-endpoint");
    full.realmId = QStringLiteral("shown-realm-id");
    ClientProfile client;
    client.name = QStringLiteral("Filled");
    client.services.insert(QStringLiteral("deputy"), full);
    client.services.insert(QStringLiteral("qbo"), full);
    m_temp->seed(client);

    ClientManagerWindow window(m_temp->store());
    // The copy is taken before the texts are gathered, so the status message it leaves is searched
    // too.
    const QJsonObject copied = copiedJson(window);
    const QString shown = everyText(&window).join(QLatin1Char('\n'));
    // Any "fake" in any gathered text, including tool tips and accessible names, fails the case.
    QVERIFY2(!shown.contains(QStringLiteral("fake")), "a secret or token is shown");
    for (const QString &field :
         {QStringLiteral("shown-client-id"), QStringLiteral("shown-region"), QStringLiteral("shown-environment"),
          QStringLiteral("shown-tenant-id"), QStringLiteral("shown-endpoint"), QStringLiteral("shown-realm-id"),
          QStringLiteral("2031-01-02T03:04:05Z")})
        QCOMPARE(shown.count(field), 2); // once per set
    // The Deputy set comes before the QuickBooks connection set, and qbo takes the connection
    // title.
    QCOMPARE(setTitles(window),
             QStringList({QStringLiteral("Deputy"), QStringLiteral("QuickBooks Online \u2014 connection")}));

    // The copy is serialised back to text so the search covers every value. Scope is one of the
    // exported keys, so it appears once per set.
    const QString json = QString::fromUtf8(QJsonDocument(copied).toJson());
    QVERIFY2(!json.contains(QStringLiteral("fake")), "a secret or token is copied");
    QCOMPARE(json.count(QStringLiteral("copied-scope")), 2);
    QCOMPARE(copied.value(QStringLiteral("name")).toString(), QStringLiteral("Filled"));
}

void tst_ClientManagerWindow::choosingAClientShowsItsOwnSummary()
{
    // Names that differ only in case are different clients; each row shows its own.
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
    addClient(QStringLiteral("acme"), QStringLiteral("xero"));
    addClient(QStringLiteral("Beta"), QStringLiteral("deputy"));

    ClientManagerWindow window(m_temp->store());
    // Acme and acme stay two rows, side by side and ahead of Beta.
    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Acme"), QStringLiteral("acme"), QStringLiteral("Beta")}));
    // The answerer lives across the whole loop, and its count must still be zero at the end.
    ModalAnswerer answerer;

    // Rows are visited out of order, so each choice replaces a different earlier one.
    for (int row : {1, 2, 0}) {
        choose(clientList(window), row);
        const QString name = rows(clientList(window)).at(row);
        QCOMPARE(shownName(window), name);
        QStringList titles;
        // The expected titles come from the catalog's display names, in the store's key order for
        // the client looked up by its listed name.
        for (const QString &key : m_temp->store()->clientForListedName(name)->services.keys())
            titles.append(skills::ServiceCatalog::displayNameOf(key));
        QCOMPARE(setTitles(window), titles);
        // The copy must also be of the chosen client, with the same service keys as the store
        // holds.
        const QJsonObject summary = copiedJson(window);
        QCOMPARE(summary.value(QStringLiteral("name")).toString(), name);
        QCOMPARE(summary.value(QStringLiteral("services")).toObject().keys(),
                 m_temp->store()->clientForListedName(name)->services.keys());
    }
    QCOMPARE(answerer.count(), 0);
}

void tst_ClientManagerWindow::filterAndOrder_data()
{
    // Four names mix case and accents. Each row gives a filter text and the names expected, in the
    // window's order.
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QStringList>("shown");
    const QString arzt = QStringLiteral("Arzt");
    const QString aerzte = QStringLiteral("Ärzte Müller");
    const QString zuerich = QStringLiteral("Zürich AG");
    const QString beta = QStringLiteral("beta");
    // Unfiltered, Arzt and Ärzte Müller sort together ahead of lower-case beta, and Zürich AG
    // sorts as Z, last.
    QTest::addRow("no filter: as people read them") << QString() << QStringList{arzt, aerzte, beta, zuerich};
    QTest::addRow("letter case aside") << QStringLiteral("ARZ") << QStringList{arzt, aerzte};
    QTest::addRow("accents aside") << QStringLiteral("zuri") << QStringList{zuerich};
    // An accented filter still finds the plain Arzt, so accents are set aside on both sides of the
    // match.
    QTest::addRow("accented filter, plain name") << QStringLiteral("ärzt") << QStringList{arzt, aerzte};
    QTest::addRow("anywhere in the name") << QStringLiteral("ller") << QStringList{aerzte};
    // Blanks around the filter are trimmed before matching.
    QTest::addRow("surrounding blanks") << QStringLiteral("  beta ") << QStringList{beta};
    QTest::addRow("nothing matches") << QStringLiteral("nobody") << QStringList();
}

void tst_ClientManagerWindow::filterAndOrder()
{
    QFETCH(QString, filter);
    QFETCH(QStringList, shown);

    // The names are added in an order unlike the expected one, so the window's sort is visible.
    for (const QString &name :
         {QStringLiteral("Zürich AG"), QStringLiteral("Ärzte Müller"), QStringLiteral("beta"), QStringLiteral("Arzt")})
        addClient(name, QStringLiteral("xero"));
    // The store's own order is recorded before the window opens and compared after filtering, to
    // show the window sorts a view rather than the store.
    QStringList storeOrder;
    for (const skills::ClientProfile &client : m_temp->store()->clients())
        storeOrder.append(client.name);

    ClientManagerWindow window(m_temp->store());
    auto *field = window.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    QVERIFY(field);
    field->setText(filter);
    QCOMPARE(rows(clientList(window)), shown);
    // This label, clientCount, always uses the "N of 4 clients" form, unlike the clientTotal
    // status label.
    QCOMPARE(window.findChild<QLabel *>(QStringLiteral("clientCount"))->text(),
             QStringLiteral("%1 of 4 clients").arg(shown.size()));
    // An empty result shows a message instead of a client; otherwise the first remaining row is
    // shown.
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
    // After clearing the filter, row 3 is Zürich AG in the unfiltered order. Typing "a" keeps it,
    // since its name contains an a.
    choose(clientList(window), 3);
    QCOMPARE(shownName(window), QStringLiteral("Zürich AG"));
    QTest::keyClicks(field, QStringLiteral("a"));
    QCOMPARE(shownName(window), QStringLiteral("Zürich AG"));
}

void tst_ClientManagerWindow::splitterAndRefreshKey()
{
    ClientManagerWindow window(m_temp->store());
    // Two panes: the list side and, second, the details view.
    auto *splitter = window.findChild<QSplitter *>(QStringLiteral("splitter"));
    QVERIFY(splitter);
    QCOMPARE(splitter->count(), 2);
    // isAncestorOf allows the list to sit inside a container in the first pane.
    QVERIFY(splitter->isAncestorOf(clientList(window)));
    QCOMPARE(splitter->widget(1)->objectName(), QStringLiteral("detailsView"));
    // Refresh uses the platform's standard Refresh key sequence.
    QCOMPARE(window.findChild<QAction *>(QStringLiteral("refreshAction"))->shortcut(),
             QKeySequence(QKeySequence::Refresh));
}

void tst_ClientManagerWindow::oneClientsChangeUpdatesOnlyItsRow_data()
{
    // Either the window's own store writes, or a second store opened on the same file does.
    QTest::addColumn<bool>("otherStore");
    QTest::addRow("this program's write") << false;
    QTest::addRow("another store's write") << true;
}

void tst_ClientManagerWindow::oneClientsChangeUpdatesOnlyItsRow()
{
    QFETCH(bool, otherStore);
    // Forty clients named with two zero-padded digits, such as 5 giving "Client 05", so the names
    // sort in numeric order. That is enough rows to scroll in a window 240 pixels tall.
    for (int i = 0; i < 40; ++i)
        addClient(QStringLiteral("Client %1").arg(i, 2, 10, QLatin1Char('0')), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    window.resize(640, 240);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTreeView *list = clientList(window);
    auto *filter = window.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    // The filter matches every client; it is there to check that an update leaves it in place.
    filter->setText(QStringLiteral("client"));
    choose(list, 30);
    // Centring row 30 scrolls the list; the scroll value is kept to check that an update does not
    // move it.
    list->scrollTo(list->currentIndex(), QAbstractItemView::PositionAtCenter);
    const int scrolled = list->verticalScrollBar()->value();
    QVERIFY(scrolled > 0);
    // The details page is kept by pointer to check that another client's change does not rebuild
    // it.
    QWidget *page = detailsView(window)->widget();

    tooling::ClientListModel *model = window.clientModel();
    // Resets, removals and insertions must not happen at all; only dataChanged for the one changed
    // row is allowed.
    QSignalSpy resets(model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy removed(model, &QAbstractItemModel::rowsAboutToBeRemoved);
    QSignalSpy inserted(model, &QAbstractItemModel::rowsAboutToBeInserted);
    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);

    // The second store is made on the first write, with watching turned off, and loads the window
    // store's database file.
    std::unique_ptr<CredentialStore> other;
    const auto write = [&](const QString &client, const QString &clientId) {
        QString error;
        CredentialStore *writer = m_temp->store();
        if (otherStore) {
            if (!other) {
                other = std::make_unique<CredentialStore>();
                other->setWatchInterval(0);
                if (!other->loadFromFile(m_temp->store()->databasePath(), &error))
                    return false;
            }
            writer = other.get();
        }
        // Replaces the client's qbo set with one carrying the new client ID.
        return writer->mergeServices(client, {{QStringLiteral("qbo"), addressed(clientId, QString(), QString())}},
                                     &error);
    };

    QVERIFY(write(QStringLiteral("Client 05"), QStringLiteral("new-id")));
    // Waits up to 2000 ms, since a write by the second store reaches the window asynchronously.
    QTRY_VERIFY_WITH_TIMEOUT(!changed.isEmpty(), 2000);
    QCOMPARE(resets.count(), 0);
    QCOMPARE(removed.count(), 0);
    QCOMPARE(inserted.count(), 0);
    // Each report's top-left and bottom-right indexes must both be on Client 05's row, so no other
    // row was touched.
    for (const QList<QVariant> &report : std::as_const(changed)) {
        QCOMPARE(report.at(0).toModelIndex().row(), model->rowOf(QStringLiteral("Client 05")));
        QCOMPARE(report.at(1).toModelIndex().row(), model->rowOf(QStringLiteral("Client 05")));
    }
    QCOMPARE(currentName(list), QStringLiteral("Client 30"));
    QCOMPARE(list->verticalScrollBar()->value(), scrolled);
    QCOMPARE(filter->text(), QStringLiteral("client"));
    QCOMPARE(detailsView(window)->widget(), page); // another client's change leaves the details alone

    // The shown client's change reaches the details.
    QVERIFY(write(QStringLiteral("Client 30"), QStringLiteral("changed-id")));
    // The details of the current client update in place, polled for up to 2000 ms.
    QTRY_COMPARE_WITH_TIMEOUT(field(window, QStringLiteral("clientId")), QStringLiteral("changed-id"), 2000);
    QCOMPARE(currentName(list), QStringLiteral("Client 30"));
    QCOMPARE(resets.count(), 0);
}

void tst_ClientManagerWindow::healthColumn_data()
{
    QTest::addColumn<QString>("service");
    QTest::addColumn<bool>("refreshToken");
    QTest::addColumn<qint64>("expiresIn"); // seconds from now; 0: no tokens at all
    QTest::addColumn<int>("cause");        // -1: no renewal recorded
    QTest::addColumn<qint64>("later");     // seconds the clock has moved on
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("needsAttention");

    // Each row seeds client Acme with one set. A cause of -1 records no renewal outcome, and
    // "later" moves the model's clock forward.
    const qint64 hour = 3600;
    const int none = -1;
    QTest::addRow("ok") << "qbo" << true << 2 * hour << none << qint64(0) << "ok" << false;
    // 600 seconds to expiry falls inside the 30-minute expiring window named by the row.
    QTest::addRow("expiring within 30 minutes")
        << "qbo" << true << qint64(600) << none << qint64(0) << "expiring (qbo)" << false;
    QTest::addRow("retrying") << "qbo" << true << 2 * hour << int(RenewalCause::Temporary) << qint64(0)
                              << "retrying (qbo)" << false;
    // The same temporary failure, with the clock moved 4 hours on, passes the grace period and now
    // needs a person.
    QTest::addRow("retrying past the grace") << "qbo" << true << 2 * hour << int(RenewalCause::Temporary) << 4 * hour
                                             << "retrying, needs attention (qbo)" << true;
    QTest::addRow("in doubt") << "qbo" << true << 2 * hour << int(RenewalCause::InDoubt) << qint64(0)
                              << "in doubt (qbo)" << false;
    QTest::addRow("needs reconnect") << "xero" << true << 2 * hour << int(RenewalCause::NeedsReconnect) << qint64(0)
                                     << "needs reconnect (xero)" << true;
    QTest::addRow("app credentials refused") << "qbo" << true << 2 * hour << int(RenewalCause::AppCredentialsRefused)
                                             << qint64(0) << "app credentials refused (qbo)" << true;
    // No refresh token and an access token expired 10 minutes ago leave nothing to renew with.
    QTest::addRow("cannot renew") << "xero" << false << qint64(-600) << none << qint64(0) << "cannot renew (xero)"
                                  << true;
    // Zero means no tokens at all: the set reads not connected, which does not count as needing
    // attention.
    QTest::addRow("not connected") << "deputy" << false << qint64(0) << none << qint64(0) << "not connected (deputy)"
                                   << false;
    // Access expiry is 60 days off, or 5,184,000 seconds. With the clock 51 days on, access still
    // has 9 days, yet the Xero refresh token counts as ageing.
    QTest::addRow("ageing Xero refresh token")
        << "xero" << true << 60 * 24 * hour << none << 51 * 24 * hour << "refresh token ageing (xero)" << false;
}

void tst_ClientManagerWindow::healthColumn()
{
    QFETCH(QString, service);
    QFETCH(bool, refreshToken);
    QFETCH(qint64, expiresIn);
    QFETCH(int, cause);
    QFETCH(qint64, later);
    QFETCH(QString, shown);
    QFETCH(bool, needsAttention);

    const QDateTime now = QDateTime::currentDateTimeUtc();
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    // Tokens and an expiry are written only for a non-zero expiresIn; otherwise the set keeps just
    // its client ID.
    if (expiresIn != 0) {
        set.accessToken = QStringLiteral("fake-access");
        set.refreshToken = refreshToken ? QStringLiteral("fake-refresh") : QString();
        set.expiresAt = now.addSecs(expiresIn).toString(Qt::ISODate);
    }
    QString error;
    // Written as a renewal writes, so the store notes when the refresh token came.
    QVERIFY2(m_temp->store()->mergeServices(QStringLiteral("Acme"), {{service, set}}, &error), qPrintable(error));
    // Skipped for -1, so those rows carry no recorded renewal.
    if (cause >= 0)
        QVERIFY2(m_temp->store()->recordRenewalOutcome(QStringLiteral("Acme"), service, RenewalCause(cause),
                                                       QStringLiteral("the service said no"), &error),
                 qPrintable(error));

    ClientManagerWindow window(m_temp->store());
    // The clock is set after the window is built. The list judges health against it, so "later"
    // moves time without any waiting.
    window.clientModel()->setClock([now, later] { return now.addSecs(later); });
    // The single row's health column must equal the expected text, naming the service in brackets
    // where it applies.
    QCOMPARE(rows(clientList(window), tooling::ClientListModel::HealthColumn), QStringList({shown}));
    // The count in the attention filter is 1 exactly when the row needs attention.
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (%1)").arg(needsAttention ? 1 : 0));
    // The details say the same of the set, with why a person is needed.
    QCOMPARE(field(window, QStringLiteral("health")).contains(QStringLiteral("needs attention")), needsAttention);
}

void tst_ClientManagerWindow::healthMovesWithTheClock()
{
    // Acme expires in 40 minutes and Beta in a day, so both read ok at the start.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    set.accessToken = QStringLiteral("fake-access");
    set.refreshToken = QStringLiteral("fake-refresh");
    set.expiresAt = now.addSecs(40 * 60).toString(Qt::ISODate);
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), set}});
    // The same set is reused with the expiry moved a day on for Beta.
    set.expiresAt = now.addDays(1).toString(Qt::ISODate);
    m_temp->seed(QStringLiteral("Beta"), {{QStringLiteral("qbo"), set}});

    ClientManagerWindow window(m_temp->store());
    QDateTime clock = now;
    tooling::ClientListModel *model = window.clientModel();
    // The clock is captured by reference, so assigning the local variable moves the model's time.
    model->setClock([&clock] { return clock; });
    QCOMPARE(rows(clientList(window), 1), QStringList({QStringLiteral("ok"), QStringLiteral("ok")}));
    QVERIFY(!field(window, QStringLiteral("expiresAt")).endsWith(QStringLiteral("due")));

    QSignalSpy changed(model, &QAbstractItemModel::dataChanged);
    // Rejudging every 20 ms lets the QTRY see the change quickly. At +15 minutes Acme is 25
    // minutes from expiry, inside the 30-minute window, while Beta stays ok.
    model->setRejudgeInterval(20);
    clock = now.addSecs(15 * 60);
    QTRY_COMPARE(rows(clientList(window), 1), QStringList({QStringLiteral("expiring (qbo)"), QStringLiteral("ok")}));
    // The details' expiry text gains "— due" at the same moment.
    QVERIFY(field(window, QStringLiteral("expiresAt")).endsWith(QStringLiteral("\u2014 due")));
    // Only the row whose judgement moved is reported.
    for (const QList<QVariant> &report : std::as_const(changed))
        QCOMPARE(report.at(0).toModelIndex().row(), model->rowOf(QStringLiteral("Acme")));

    // Past its expiry the state reads the same, but the details say it expired.
    clock = now.addSecs(50 * 60);
    // At +50 minutes Acme expired 10 minutes ago. The details say expired, while the list text
    // stays "expiring".
    QTRY_VERIFY(field(window, QStringLiteral("expiresAt")).endsWith(QStringLiteral("\u2014 expired")));
    QCOMPARE(rows(clientList(window), 1), QStringList({QStringLiteral("expiring (qbo)"), QStringLiteral("ok")}));
}

// Clicked, the health column puts the clients that need a person first and
// the ok ones last; again, the other way round; names A to Z within each.
void tst_ClientManagerWindow::healthColumnSortsWorstFirst()
{
    // Four clients expire in 2 hours and read ok, and Charlie expires in 10 minutes. Bravo then
    // gets a reconnect failure and Delta an in-doubt outcome.
    const QDateTime now = QDateTime::currentDateTimeUtc();
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    set.accessToken = QStringLiteral("fake-access");
    set.refreshToken = QStringLiteral("fake-refresh");
    set.expiresAt = now.addSecs(2 * 3600).toString(Qt::ISODate);
    for (const QString &name :
         {QStringLiteral("Echo"), QStringLiteral("Alpha"), QStringLiteral("Bravo"), QStringLiteral("Delta")})
        m_temp->seed(name, {{QStringLiteral("qbo"), set}});
    set.expiresAt = now.addSecs(600).toString(Qt::ISODate);
    m_temp->seed(QStringLiteral("Charlie"), {{QStringLiteral("qbo"), set}});
    QString error;
    QVERIFY2(m_temp->store()->recordRenewalOutcome(QStringLiteral("Bravo"), QStringLiteral("qbo"),
                                                   RenewalCause::NeedsReconnect, QStringLiteral("refused"), &error),
             qPrintable(error));
    QVERIFY2(m_temp->store()->recordRenewalOutcome(QStringLiteral("Delta"), QStringLiteral("qbo"),
                                                   RenewalCause::InDoubt, QStringLiteral("no answer"), &error),
             qPrintable(error));

    ClientManagerWindow window(m_temp->store());
    // The clock is pinned to the moment of seeding, so Charlie stays expiring for the whole case.
    window.clientModel()->setClock([now] { return now; });
    // The window must be shown so the header has geometry for the clicks.
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTreeView *list = clientList(window);
    // Clicks the centre of a section, in header viewport coordinates, as a person would.
    const auto clickHeader = [list](int section) {
        QHeaderView *header = list->header();
        QTest::mouseClick(
            header->viewport(), Qt::LeftButton, {},
            QPoint(header->sectionViewportPosition(section) + header->sectionSize(section) / 2, header->height() / 2));
    };

    // First click, worst first: needs reconnect, in doubt, expiring, then the ok clients with
    // Alpha before Echo.
    clickHeader(tooling::ClientListModel::HealthColumn);
    QCOMPARE(rows(list),
             QStringList({QStringLiteral("Bravo"), QStringLiteral("Delta"), QStringLiteral("Charlie"),
                          QStringLiteral("Alpha"), QStringLiteral("Echo")}));
    QCOMPARE(rows(list, tooling::ClientListModel::HealthColumn),
             QStringList({QStringLiteral("needs reconnect (qbo)"), QStringLiteral("in doubt (qbo)"),
                          QStringLiteral("expiring (qbo)"), QStringLiteral("ok"), QStringLiteral("ok")}));
    // A second click reverses the health order but keeps names A to Z inside the ok group, so
    // Alpha still precedes Echo.
    clickHeader(tooling::ClientListModel::HealthColumn);
    QCOMPARE(rows(list),
             QStringList({QStringLiteral("Alpha"), QStringLiteral("Echo"), QStringLiteral("Charlie"),
                          QStringLiteral("Delta"), QStringLiteral("Bravo")}));
    // Clicking the name column returns to plain A to Z.
    clickHeader(tooling::ClientListModel::NameColumn);
    QCOMPARE(rows(list),
             QStringList({QStringLiteral("Alpha"), QStringLiteral("Bravo"), QStringLiteral("Charlie"),
                          QStringLiteral("Delta"), QStringLiteral("Echo")}));
}

// A quarter of business names run past fourteen letters; the column is as
// wide as the names it shows.
void tst_ClientManagerWindow::nameColumnFitsTheNames()
{
    // A 30-letter name, so the name column must grow past its width for short names.
    const QString name = QStringLiteral("Chen & Chen Architects Pty Ltd");
    addClient(name, QStringLiteral("qbo"));
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    QTreeView *list = clientList(window);
    // Polled, since the column can be sized after the window first appears.
    QTRY_VERIFY(list->header()->sectionSize(tooling::ClientListModel::NameColumn)
                > list->fontMetrics().horizontalAdvance(name));
}

void tst_ClientManagerWindow::attentionFilterAndCount()
{
    QString error;
    // Each recorded outcome carries the reason "refused" and writes any failure into the shared
    // error string.
    const auto record = [&](const QString &client, const QString &service, RenewalCause cause) {
        return m_temp->store()->recordRenewalOutcome(client, service, cause, QStringLiteral("refused"), &error);
    };
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    set.accessToken = QStringLiteral("fake-access");
    set.refreshToken = QStringLiteral("fake-refresh");
    set.expiresAt = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
    for (const QString &name : {QStringLiteral("Alpha"), QStringLiteral("Beta"), QStringLiteral("Delta")})
        m_temp->seed(name, {{QStringLiteral("qbo"), set}});
    // The worst of a client's sets speaks for it, and says which set it is.
    m_temp->seed(QStringLiteral("Gamma"), {{QStringLiteral("qbo"), set}, {QStringLiteral("xero"), set}});
    // Beta needs a reconnect, and Gamma's xero app credentials are refused. Two clients need
    // attention, and Gamma counts once though it has two sets.
    QVERIFY2(record(QStringLiteral("Beta"), QStringLiteral("qbo"), RenewalCause::NeedsReconnect), qPrintable(error));
    QVERIFY2(record(QStringLiteral("Gamma"), QStringLiteral("xero"), RenewalCause::AppCredentialsRefused),
             qPrintable(error));

    ClientManagerWindow window(m_temp->store());
    QTreeView *list = clientList(window);
    // In list order Alpha, Beta, Delta, Gamma, Gamma's row names its failing xero set rather than
    // its healthy qbo one.
    QCOMPARE(rows(list, 1),
             QStringList({QStringLiteral("ok"), QStringLiteral("needs reconnect (qbo)"), QStringLiteral("ok"),
                          QStringLiteral("app credentials refused (xero)")}));
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (2)"));
    QVERIFY(attention(window)->isCheckable());

    // Checking the box keeps only the clients needing attention, and the total switches to the
    // "shown" form.
    attention(window)->setChecked(true);
    QCOMPARE(rows(list), QStringList({QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    QCOMPARE(total(window), QStringLiteral("2 of 4 clients shown"));

    // The filtered list and the count follow the store.
    QVERIFY2(record(QStringLiteral("Delta"), QStringLiteral("qbo"), RenewalCause::NeedsReconnect), qPrintable(error));
    // Delta's new outcome joins the filtered list in place, with no refresh.
    QCOMPARE(rows(list), QStringList({QStringLiteral("Beta"), QStringLiteral("Delta"), QStringLiteral("Gamma")}));
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (3)"));
    // New tokens end a refused renewal.
    set.refreshToken = QStringLiteral("fake-refresh-2");
    // The new refresh token ends Beta's refused renewal, so Beta leaves the filtered list and the
    // count drops back to 2.
    QVERIFY2(m_temp->store()->mergeServices(QStringLiteral("Beta"), {{QStringLiteral("qbo"), set}}, &error),
             qPrintable(error));
    QCOMPARE(rows(list), QStringList({QStringLiteral("Delta"), QStringLiteral("Gamma")}));
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (2)"));

    // Combined with the text filter; nothing left says why.
    window.findChild<QLineEdit *>(QStringLiteral("clientFilter"))->setText(QStringLiteral("alpha"));
    QCOMPARE(rows(list), QStringList());
    QCOMPARE(message(window), QStringLiteral("No client matches the filter."));
    window.findChild<QLineEdit *>(QStringLiteral("clientFilter"))->clear();
    // With both filters cleared, all four clients return.
    attention(window)->setChecked(false);
    QCOMPARE(rows(list).size(), 4);
}

void tst_ClientManagerWindow::expiryTexts_data()
{
    // Each row gives a stored expiry and the details text expected under the time zone pinned in
    // main.
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("shown");
    QTest::addRow("in winter") << "2031-01-02T03:04:05Z"
                               << "2031-01-02 04:04:05 +01:00 CET (stored: 2031-01-02T03:04:05Z)";
    // A July instant shows in summer time, +02:00 CEST, and since it is past, "— expired" is
    // appended.
    QTest::addRow("past, in summer") << "2020-07-01T10:00:00Z"
                                     << "2020-07-01 12:00:00 +02:00 CEST (stored: 2020-07-01T10:00:00Z) \u2014 expired";
    // The local time drops the milliseconds, while the stored text keeps them as written.
    QTest::addRow("with milliseconds") << "2031-01-02T03:04:05.250Z"
                                       << "2031-01-02 04:04:05 +01:00 CET (stored: 2031-01-02T03:04:05.250Z)";
    // An empty expiry reads "not stored" with no time at all.
    QTest::addRow("empty") << ""
                           << "not stored";
    // Text that does not parse as a time is shown as written inside "unknown (...)", markup
    // included.
    QTest::addRow("unreadable") << "next <b>tuesday</b>"
                                << "unknown (stored: next <b>tuesday</b>; could not be read as a time)";
}

void tst_ClientManagerWindow::expiryTexts()
{
    QFETCH(QString, stored);
    QFETCH(QString, shown);
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    set.accessToken = QStringLiteral("fake-access");
    set.refreshToken = QStringLiteral("fake-refresh");
    set.expiresAt = stored;
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("qbo"), set}});

    ClientManagerWindow window(m_temp->store());
    QCOMPARE(field(window, QStringLiteral("expiresAt")), shown);
}

void tst_ClientManagerWindow::findAndDownKeys()
{
    // Two clients, so typing "bet" leaves exactly one row.
    addClient(QStringLiteral("Alpha"), QStringLiteral("qbo"));
    addClient(QStringLiteral("Beta"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    window.show();
    // The window must be active for the key clicks to reach its shortcuts.
    QApplication::setActiveWindow(&window);
    QVERIFY(QTest::qWaitForWindowActive(&window));
    auto *filter = window.findChild<QLineEdit *>(QStringLiteral("clientFilter"));
    QCOMPARE(filter->accessibleName(), QStringLiteral("Filter clients"));
    QCOMPARE(clientList(window)->accessibleName(), QStringLiteral("Clients"));

    clientList(window)->setFocus();
    // Ctrl+F goes to the window while the list has focus, so the shortcut must work from anywhere
    // in it.
    QTest::keyClick(&window, Qt::Key_F, Qt::ControlModifier);
    QTRY_COMPARE(QApplication::focusWidget(), filter);
    QTest::keyClicks(filter, QStringLiteral("bet"));
    // Down in the filter moves focus into the list with the remaining client current and shown.
    QTest::keyClick(filter, Qt::Key_Down);
    QTRY_COMPARE(QApplication::focusWidget(), clientList(window));
    QCOMPARE(currentName(clientList(window)), QStringLiteral("Beta"));
    QCOMPARE(shownName(window), QStringLiteral("Beta"));
}

void tst_ClientManagerWindow::longNamesDoNotWidenTheWindow()
{
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
    // The width hint is taken with a short name, then again from a new window after adding a name
    // of 400 letters.
    ClientManagerWindow shortNames(m_temp->store());
    const int width = shortNames.sizeHint().width();
    addClient(QStringLiteral("Acme %1").arg(QString(400, QLatin1Char('W'))), QStringLiteral("qbo"));
    ClientManagerWindow longNames(m_temp->store());
    QCOMPARE(longNames.sizeHint().width(), width);
}

bool tst_ClientManagerWindow::mergeInAnotherProcess(const QString &client)
{
    QProcess worker;
    // Runs the worker that sits beside the test binary, asking it to merge a deputy set for the
    // client into this test's database.
    worker.start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker")),
                 {QStringLiteral("merge"), m_temp->store()->databasePath(), client, QStringLiteral("deputy"),
                  QStringLiteral("1"), QStringLiteral("fake")});
    // True only if the worker finishes within 60 seconds, exits normally and returns 0.
    return worker.waitForFinished(60000) && worker.exitStatus() == QProcess::NormalExit && worker.exitCode() == 0;
}

QString tst_ClientManagerWindow::shownName(ClientManagerWindow &window)
{
    // Reads the client name label in the details; with none there, the result is empty.
    const auto *label = detailsView(window)->findChild<QLabel *>(QStringLiteral("clientName"));
    return label ? label->text() : QString();
}

void tst_ClientManagerWindow::refreshReadsTheFile()
{
    // Not watching: only Refresh can bring the other program's client in.
    m_temp->store()->setWatchInterval(0);
    // Row 1 is Gamma, chosen before the outside write.
    addClient(QStringLiteral("Beta"), QStringLiteral("qbo"));
    addClient(QStringLiteral("Gamma"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    choose(clientList(window), 1);

    // With watching off, the list still holds two clients after the merge.
    QVERIFY(mergeInAnotherProcess(QStringLiteral("Acme")));
    QCOMPARE(rows(clientList(window)), QStringList({QStringLiteral("Beta"), QStringLiteral("Gamma")}));

    // The tool bar's first action is refresh, as emptyStore checks.
    window.findChild<QToolBar *>()->actions().first()->trigger();

    QCOMPARE(rows(clientList(window)),
             QStringList({QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
    // Gamma stays chosen though its row moved from 1 to 2 when Acme arrived ahead of it.
    QCOMPARE(currentName(clientList(window)), QStringLiteral("Gamma"));
    QCOMPARE(shownName(window), QStringLiteral("Gamma"));
    // Refreshing reports itself in the status bar.
    QCOMPARE(window.statusBar()->currentMessage(), QStringLiteral("Refreshed"));
}

void tst_ClientManagerWindow::otherProgramsWritesArriveAndKeepTheChoice()
{
    addClient(QStringLiteral("Beta"), QStringLiteral("qbo"));
    addClient(QStringLiteral("Gamma"), QStringLiteral("qbo"));
    ClientManagerWindow window(m_temp->store());
    choose(clientList(window), 1);

    QVERIFY(mergeInAnotherProcess(QStringLiteral("Acme")));
    // The watch interval is left as the store has it here, and the new client must appear within
    // 1000 ms with no refresh.
    QTRY_COMPARE_WITH_TIMEOUT(rows(clientList(window)),
                              QStringList({QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}),
                              1000);
    QCOMPARE(currentName(clientList(window)), QStringLiteral("Gamma"));
    QCOMPARE(shownName(window), QStringLiteral("Gamma"));

    // This program's own write keeps it too; a removed choice falls back to the first.
    addClient(QStringLiteral("Delta"), QStringLiteral("xero"));
    QCOMPARE(currentName(clientList(window)), QStringLiteral("Gamma"));
    QString error;
    // Removing the chosen client moves the choice to row 0, which is Acme, and shows it.
    QVERIFY2(m_temp->store()->removeClient(QStringLiteral("Gamma"), &error), qPrintable(error));
    QCOMPARE(clientList(window)->currentIndex().row(), 0);
    QCOMPARE(shownName(window), QStringLiteral("Acme"));
}

// A renewal run elsewhere writes only the renewal log: the window still
// learns of it, for that client's row alone.
void tst_ClientManagerWindow::renewalFailureElsewhereReachesTheHealthColumn()
{
    // Two clients with xero sets expiring a day from now, both ok at the start.
    ServiceCredential set = addressed(QStringLiteral("app"), QString(), QString());
    set.accessToken = QStringLiteral("fake-access");
    set.refreshToken = QStringLiteral("fake-refresh");
    set.expiresAt = QDateTime::currentDateTimeUtc().addDays(1).toString(Qt::ISODate);
    for (const QString &name : {QStringLiteral("Alpha"), QStringLiteral("Beta")})
        m_temp->seed(name, {{QStringLiteral("xero"), set}});
    ClientManagerWindow window(m_temp->store());
    choose(clientList(window), 0);
    QCOMPARE(rows(clientList(window), 1), QStringList({QStringLiteral("ok"), QStringLiteral("ok")}));
    // Any model reset fails the case: only Beta's row may change.
    QSignalSpy reset(clientList(window)->model(), &QAbstractItemModel::modelReset);

    // A second store on the same file records the outcome, as a renewal run elsewhere would.
    CredentialStore other;
    QString error;
    QVERIFY2(other.loadFromFile(m_temp->path(), &error), qPrintable(error));
    QVERIFY2(other.recordRenewalOutcome(QStringLiteral("Beta"), QStringLiteral("xero"), RenewalCause::NeedsReconnect,
                                        QStringLiteral("Xero refused the refresh token (invalid_grant)."), &error),
             qPrintable(error));
    QTRY_COMPARE_WITH_TIMEOUT(rows(clientList(window), 1),
                              QStringList({QStringLiteral("ok"), QStringLiteral("needs reconnect (xero)")}), 2000);
    QCOMPARE(attention(window)->text(), QStringLiteral("Needs attention (1)"));
    QCOMPARE(reset.count(), 0);
    // The chosen client stays Alpha throughout.
    QCOMPARE(shownName(window), QStringLiteral("Alpha"));
}

// What the operator is told is tooling's (tst_opencredentialstore); the window
// itself must still open over the empty store.
void tst_ClientManagerWindow::opensOverAStoreThatDidNotLoad()
{
    QString openError;
    // writeGarbage returns the path of an unreadable file; loading it must fail, and its error
    // text is not kept.
    const QString garbage = m_temp->writeGarbage(QStringLiteral("garbage.sqlite"), &openError);
    QVERIFY(!garbage.isEmpty());
    CredentialStore store;
    QVERIFY(!store.loadFromFile(garbage, nullptr));

    // The window is built over the store that failed to load, and shows a message and zero counts
    // instead of failing.
    ClientManagerWindow window(&store);
    QCOMPARE(message(window), QStringLiteral("No credential database is open."));
    QCOMPARE(total(window), QStringLiteral("0 clients"));
}

void tst_ClientManagerWindow::commandLine()
{
    // Runs the built program itself. Its --version output, trimmed, must be the program name and
    // version.
    const testenv::RunResult version =
        testenv::run(testenv::program(QStringLiteral("patrondesk")), {QStringLiteral("--version")});
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(QString::fromUtf8(version.out).trimmed(), QStringLiteral("patrondesk 1.0.0"));

    // --help must exit with 0, describe the program and list the credentials option with its short
    // form.
    const testenv::RunResult help =
        testenv::run(testenv::program(QStringLiteral("patrondesk")), {QStringLiteral("--help")});
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    const QString text = QString::fromUtf8(help.out);
    QVERIFY2(text.contains(QStringLiteral("Manage multi-client credential sets for Deputy, Xero, and QuickBooks")),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("-c, --credentials <file>")), qPrintable(text));
}

void tst_ClientManagerWindow::opensTheProgramRelativeFileByDefault_data()
{
    // The shared rows give the program's arguments and the expected database path, relative to a
    // root folder.
    testenv::addDatabaseLocationRows();
}

// patrondesk makes no database, so a file is put where each could be: the one
// it opens shows by the write-ahead log SQLite keeps beside it while open.
void tst_ClientManagerWindow::opensTheProgramRelativeFileByDefault()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, expectedFile);

    // A copy in <root>/bin makes "one level above the program" a folder the
    // test owns.
    QTemporaryDir root;
    QVERIFY(root.isValid());
    QVERIFY(QDir(root.path()).mkdir(QStringLiteral("bin")));
    const QString copy = root.filePath(QStringLiteral("bin/patrondesk"));
    QVERIFY(QFile::copy(testenv::program(QStringLiteral("patrondesk")), copy));
    // "@root" in the arguments becomes the temporary root path.
    arguments.replaceInStrings(QStringLiteral("@root"), root.path());
    const QString expected = root.filePath(expectedFile);
    const QString fallback = root.filePath(QStringLiteral("config/credentials.sqlite"));
    const QList<ClientProfile> acme{
        ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("xero"), addressed(QStringLiteral("id"), {}, {})}}}};
    // The same one-client database is seeded both at the expected place and at the config
    // fallback; where the two coincide, it is seeded twice at one path.
    for (const QString &file : {expected, fallback}) {
        QVERIFY(QDir().mkpath(QFileInfo(file).path()));
        TemporaryStore::seedFile(file, acme);
    }

    QProcess process;
    // Forwards the program's error output to the test's output, so a failure to open shows why.
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process.start(copy, arguments);
    QVERIFY(process.waitForStarted());
    const QString log = expected + QStringLiteral("-wal");
    // Waits up to 60 seconds until the -wal file beside the expected database appears or the
    // program exits.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(log) || process.state() == QProcess::NotRunning, 60000);
    // The running state is read before the kill, so an early exit is told apart from a window
    // still open.
    const bool stillRunning = process.state() == QProcess::Running;
    process.kill();
    process.waitForFinished();

    QVERIFY2(stillRunning, "the program ended instead of opening its window");
    QVERIFY(QFileInfo::exists(log));
    // Where the two paths differ, the fallback must have no -wal beside it, showing that only the
    // expected file was opened.
    if (expected != fallback)
        QVERIFY(!QFileInfo::exists(fallback + QStringLiteral("-wal")));
}

// Started on a database that is not there, patrondesk makes neither it nor its
// folder: it only reads, and says which programs create one.
void tst_ClientManagerWindow::makesNoDatabaseWhereNoneIs()
{
    // A path inside a folder that does not exist, with a space in the folder name.
    const QString missing = m_temp->filePath(QStringLiteral("not yet/credentials.sqlite"));
    QString shown;
    // Every 10 ms the timer looks for the visible window, records its message and closes it, which
    // lets the program's run return.
    QTimer closer;
    closer.setInterval(10);
    connect(&closer, &QTimer::timeout, this, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *window = qobject_cast<ClientManagerWindow *>(widget);
            if (window && window->isVisible()) {
                shown = message(*window);
                closer.stop();
                window->close();
            }
        }
    });
    closer.start();
    // The answerer's count must stay zero for the whole run.
    ModalAnswerer answerer;

    // The program runs in this process with its own command line and must return 0 once its window
    // closes.
    QCOMPARE(patronDeskProgram().run({QStringLiteral("patrondesk"), QStringLiteral("-c"), missing}), 0);

    QCOMPARE(answerer.count(), 0);
    QVERIFY(!QFileInfo::exists(missing));
    QVERIFY(!QFileInfo::exists(QFileInfo(missing).path()));
    // The path appears bare in the first sentence and in single quotes inside both commands, since
    // it contains a space.
    const QString quoted = QLatin1Char('\'') + missing + QLatin1Char('\'');
    QVERIFY2(shown.startsWith(QStringLiteral("No credential database at %1; setupwizard, setupconsole or "
                                             "\"tallyforge import\" creates one: setupwizard -c %2 (or, in a "
                                             "terminal: setupconsole -c %2).")
                                  .arg(missing, quoted)),
             qPrintable(shown));
}

int main(int argc, char *argv[])
{
    // Expiries are shown in local time: one known zone makes the texts exact.
    qputenv("TZ", "Europe/Berlin");
    // TZ is set before the application starts, so every local time in the expiry texts uses that
    // zone.
    QApplication app(argc, argv);
    tst_ClientManagerWindow test;
    // qExec runs the slots, and command-line arguments can select which cases run.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_clientmanagerwindow.moc"
