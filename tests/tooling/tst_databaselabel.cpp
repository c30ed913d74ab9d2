/*
 * Checks the database label in the status bar and the reload action of three main windows, each
 * built by a factory that takes a CredentialStore. windowsNameTheirDatabase runs every window over
 * a SQLite file and over a PostgreSQL test database, skipped when none can be made, and compares
 * the label with the store's databasePath. aLongAddressLeavesRoomForMessages lays a window out at
 * a fixed size on a deep path and measures the label. f5ReadsTheDatabaseAgain writes a client
 * through a second store on the same file and expects only the reload action to bring it in.
 */
#include "ledgerprobe/quickbookswindow.h"
#include "patrondesk/clientmanagerwindow.h"
#include "rosterprobe/deputywindow.h"
#include "skills/store/credentialstore.h"
#include "tests/support/postgrestestdatabase.h"
#include "tooling/databaselabel.h"
#include "tooling/reloadaction.h"

#include <QDir>
#include <QMainWindow>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QTest>

#include <functional>
#include <memory>

using skills::CredentialStore;

// Every window says which database it has open, as its store names it.
class tst_DatabaseLabel : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void windowsNameTheirDatabase_data();
    void windowsNameTheirDatabase();
    void f5ReadsTheDatabaseAgain_data();
    void f5ReadsTheDatabaseAgain();
    void aLongAddressLeavesRoomForMessages();
};

using WindowFactory = std::function<std::unique_ptr<QMainWindow>(CredentialStore *)>;
// Registered with the meta-type system so a QTest data column can hold the factory.
Q_DECLARE_METATYPE(WindowFactory)

void tst_DatabaseLabel::windowsNameTheirDatabase_data()
{
    QTest::addColumn<WindowFactory>("make");
    QTest::addColumn<bool>("postgres");
    // windows and names are matched by index, so both arrays keep the same order, and the loop
    // below assumes three entries.
    const WindowFactory windows[] = {
        [](CredentialStore *store) { return std::unique_ptr<QMainWindow>(std::make_unique<QuickBooksWindow>(store)); },
        [](CredentialStore *store) { return std::unique_ptr<QMainWindow>(std::make_unique<DeputyWindow>(store)); },
        [](CredentialStore *store) {
            return std::unique_ptr<QMainWindow>(std::make_unique<ClientManagerWindow>(store));
        },
    };
    const char *names[] = {"ledgerprobe", "rosterprobe", "patrondesk"};
    for (int i = 0; i < 3; ++i) {
        // Each window gets two rows, one on a SQLite file and one on a server.
        QTest::addRow("%s, file", names[i]) << windows[i] << false;
        QTest::addRow("%s, server", names[i]) << windows[i] << true;
    }
}

void tst_DatabaseLabel::windowsNameTheirDatabase()
{
    QFETCH(WindowFactory, make);
    QFETCH(bool, postgres);
    QTemporaryDir dir;
    QString where = dir.filePath(QStringLiteral("credentials.sqlite"));
    if (postgres) {
        QString why;
        where = PostgresTestDatabase::create(QStringLiteral("databaselabel"), &why);
        if (where.isEmpty())
            QSKIP(qPrintable(why));
    }
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    const auto window = make(&store);
    auto *label = window->statusBar()->findChild<tooling::DatabaseLabel *>();
    QVERIFY(label);
    QCOMPARE(label->text(), QStringLiteral("Database: %1").arg(store.databasePath()));
    // Plain text, so a path holding markup characters is drawn exactly as the store names it.
    QCOMPARE(label->textFormat(), Qt::PlainText);
    // A server's address reads as people write it: the socket directory as a
    // path, no %xx.
    if (postgres) {
        QVERIFY2(!label->text().contains(QLatin1Char('%')), qPrintable(label->text()));
        QVERIFY2(label->text().contains(QLatin1String("host=/")), qPrintable(label->text()));
    }

    // A store that never opened says so rather than naming a file.
    CredentialStore closed;
    const auto empty = make(&closed);
    QCOMPARE(empty->statusBar()->findChild<tooling::DatabaseLabel *>()->text(),
             QStringLiteral("No credential database open"));
}

void tst_DatabaseLabel::aLongAddressLeavesRoomForMessages()
{
    QTemporaryDir dir;
    // Two folder levels of 40 characters each make the path long enough to test the label's width
    // limit.
    const QString deep = dir.filePath(QString(40, QLatin1Char('d')) + QLatin1Char('/') + QString(40, QLatin1Char('e')));
    QVERIFY(QDir().mkpath(deep));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(deep + QStringLiteral("/credentials.sqlite"), &error), qPrintable(error));
    ClientManagerWindow window(&store);
    // Shown at a fixed 640 by 480 so that layout gives the label a real width to compare with the
    // window's.
    window.resize(640, 480);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    auto *label = window.statusBar()->findChild<tooling::DatabaseLabel *>();
    // The whole address is still there to read; only its drawing is shortened.
    QCOMPARE(label->text(), QStringLiteral("Database: %1").arg(store.databasePath()));
    // The tooltip carries the bare path, without the Database prefix.
    QCOMPARE(label->toolTip(), store.databasePath());
    // Half the bar at most stays for the messages, which share it.
    QVERIFY2(label->width() < window.width() / 2, qPrintable(QString::number(label->width())));
}

void tst_DatabaseLabel::f5ReadsTheDatabaseAgain_data()
{
    QTest::addColumn<WindowFactory>("make");
    QTest::newRow("ledgerprobe") << WindowFactory(
        [](CredentialStore *store) { return std::unique_ptr<QMainWindow>(std::make_unique<QuickBooksWindow>(store)); });
    QTest::newRow("rosterprobe") << WindowFactory(
        [](CredentialStore *store) { return std::unique_ptr<QMainWindow>(std::make_unique<DeputyWindow>(store)); });
}

void tst_DatabaseLabel::f5ReadsTheDatabaseAgain()
{
    QFETCH(WindowFactory, make);
    QTemporaryDir dir;
    const QString where = dir.filePath(QStringLiteral("credentials.sqlite"));
    CredentialStore store;
    QVERIFY(store.loadFromFile(where, nullptr));
    store.setWatchInterval(0); // only F5 can bring the other program's client in
    const auto window = make(&store);
    // Found by object name, so the windows are expected to give their reload action that name.
    auto *reload = window->findChild<tooling::ReloadAction *>(QStringLiteral("reloadAction"));
    QVERIFY(reload);
    QCOMPARE(reload->shortcut(), QKeySequence(QKeySequence::Refresh));

    {
        // A second store on the same file writes Elsewhere with two sets and is destroyed at the
        // block end, before the first store is checked.
        CredentialStore other;
        QVERIFY(other.loadFromFile(where, nullptr));
        skills::ServiceCredential set;
        set.accessToken = QStringLiteral("fake-access");
        set.realmId = QStringLiteral("fake-realm");
        QVERIFY(other.mergeServices(QStringLiteral("Elsewhere"),
                                    {{QStringLiteral("qbo"), set}, {QStringLiteral("deputy"), set}}, nullptr));
    }
    // With watching off, the first store has not seen the new client yet.
    QVERIFY(store.clients().isEmpty());
    reload->trigger();
    QCOMPARE(store.clients().size(), 1);
    // The status bar confirms the reload with a short message.
    QCOMPARE(window->statusBar()->currentMessage(), QStringLiteral("Refreshed"));
}

QTEST_MAIN(tst_DatabaseLabel)
#include "tst_databaselabel.moc"
