/*
 * Tests WindowProgram's shared start-up in-process. Each test builds a program and hands it a
 * window maker that records what it saw. The maker returns a window that closes itself on the
 * first turn of the event loop, and the test then checks run()'s exit status. The record holds the
 * application names, the store's database path and client count, and the order in which window and
 * store are destroyed. A ModalAnswerer catches any message box run() shows, so failures are
 * checked by box kind and text. The cases cover the database chosen by option or by per-user
 * default, a store that will not open, a program without a store, and a misspelt endpoint setting.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tooling/windowprogram.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <memory>

using tooling::WindowProgram;
using tooling::WithoutStore;

// Lets both enums be used as QTest data columns.
Q_DECLARE_METATYPE(tooling::WindowProgram::Database)
Q_DECLARE_METATYPE(tooling::WithoutStore)

namespace {

/*! What the window maker saw, and the window's size when it closed. */
struct Made
{
    // Number of windows made; 0 when run() stopped before it called the maker.
    int windows = 0;
    QString databasePath;
    // Stays -1 until a store is handed over, so a run that never reached the maker can be told
    // apart from an empty store.
    int clients = -1;
    QString desktopFileName;
    QString displayName;
    QString applicationName;
    // Read just before the window closes, to check that setWindowSize() reached it.
    QSize size;
    QStringList destroyed; // "window" and "store", in the order they went
};

/*! A window that closes itself once the event loop runs, which ends run(). */
std::unique_ptr<QWidget> closingWindow(Made *made)
{
    // The application names are read here, inside run(), so they show what run() had set by the
    // time it made the window.
    ++made->windows;
    made->desktopFileName = QGuiApplication::desktopFileName();
    made->displayName = QGuiApplication::applicationDisplayName();
    made->applicationName = QCoreApplication::applicationName();
    auto window = std::make_unique<QWidget>();
    QWidget *shown = window.get();
    QObject::connect(shown, &QObject::destroyed, [made] { made->destroyed.append(QStringLiteral("window")); });
    // A zero-delay single shot fires only once run()'s event loop turns. Closing the window then
    // ends run() with no one at the keyboard. With the window as context, the call is dropped if
    // the window is already gone.
    QTimer::singleShot(0, shown, [made, shown] {
        made->size = shown->size();
        shown->close();
    });
    return window;
}

WindowProgram::StoreWindow recordingStoreWindow(Made *made)
{
    // Records the store handed to the maker. Watching the store's destroyed signal shows whether
    // the store outlives the window.
    return [made](skills::CredentialStore *store) {
        made->databasePath = store->databasePath();
        made->clients = int(store->clients().size());
        QObject::connect(store, &QObject::destroyed, [made] { made->destroyed.append(QStringLiteral("store")); });
        return closingWindow(made);
    };
}

} // namespace

// The windowed programs' shared start-up, driven in-process: the names a
// desktop matches the window by, the database chosen, and what a store that
// will not open leaves running.
class tst_WindowProgram : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void opensTheStoreUnderTheWindow_data();
    void opensTheStoreUnderTheWindow();
    void storeThatWillNotOpen_data();
    void storeThatWillNotOpen();
    void withoutStoreTheWindowGetsTheOptions();
    void unknownEndpointItemStopsBeforeAnyWindow();
};

void tst_WindowProgram::initTestCase()
{
    // The defaults are what is tested, not the operator's choice.
    qunsetenv("TALLYFORGE_CREDENTIALS");
}

// With -c and a path, that path is used and the application name stays "probe". Without the
// option, the per-user config location is used and the application name becomes "tallyforge".
void tst_WindowProgram::opensTheStoreUnderTheWindow_data()
{
    QTest::addColumn<WindowProgram::Database>("database");
    QTest::addColumn<bool>("giveOption");
    QTest::addColumn<QString>("applicationName"); // once started

    QTest::newRow("-c, beside the program")
        << WindowProgram::Database::BesideProgram << true << QStringLiteral("probe");
    QTest::newRow("per-user by default") << WindowProgram::Database::PerUser << false << QStringLiteral("tallyforge");
}

void tst_WindowProgram::opensTheStoreUnderTheWindow()
{
    QFETCH(WindowProgram::Database, database);
    QFETCH(bool, giveOption);
    QFETCH(QString, applicationName);

    TemporaryStore temp;
    const QString given = temp.filePath(QStringLiteral("given.sqlite"));
    // Said here rather than asked of the code under test.
    const QString expected = giveOption ? given
                                        : QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/Quorvane/tallyforge/credentials.sqlite");
    // The first argument stands in the program-name place, as argv[0] would.
    QStringList arguments{QStringLiteral("probe")};
    if (giveOption)
        arguments << QStringLiteral("-c") << given;

    Made made;
    WindowProgram program(QStringLiteral("probe"), QStringLiteral("A probe"));
    program.setWindowSize(QSize(321, 123));
    // GoOnEmpty, although the store opens in both rows, so no box may appear at all.
    program.setWindow(database, WithoutStore::GoOnEmpty, recordingStoreWindow(&made));
    ModalAnswerer answerer;
    const int status = program.run(arguments);

    QCOMPARE(status, 0);
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(made.windows, 1);
    QCOMPARE(made.databasePath, expected);
    QVERIFY(QFileInfo::exists(expected)); // opened, and so created
    QCOMPARE(made.desktopFileName, QStringLiteral("tallyforge-probe"));
    QCOMPARE(made.displayName, QStringLiteral("probe"));
    QCOMPARE(made.applicationName, applicationName);
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0"));
    QCOMPARE(made.size, QSize(321, 123));
    // The window must go before the store it was given, so the window never holds a store that has
    // been destroyed.
    QCOMPARE(made.destroyed, QStringList({QStringLiteral("window"), QStringLiteral("store")}));
    if (database == WindowProgram::Database::PerUser)
        QCOMPARE(QCoreApplication::organizationName(), QStringLiteral("Quorvane"));
}

// With GoOnEmpty, run() warns, still makes the window and exits 0. With Stop, it shows a critical
// box, makes no window and exits 1.
void tst_WindowProgram::storeThatWillNotOpen_data()
{
    QTest::addColumn<WithoutStore>("without");
    QTest::addColumn<int>("status");
    QTest::addColumn<int>("windows");
    QTest::addColumn<QString>("box");

    QTest::newRow("a viewer goes on empty") << WithoutStore::GoOnEmpty << 0 << 1 << QStringLiteral("warning");
    QTest::newRow("a setup stops") << WithoutStore::Stop << 1 << 0 << QStringLiteral("critical");
}

void tst_WindowProgram::storeThatWillNotOpen()
{
    QFETCH(WithoutStore, without);
    QFETCH(int, status);
    QFETCH(int, windows);
    QFETCH(QString, box);

    TemporaryStore temp;
    QString openError;
    // writeGarbage() also reports the error a store gives on opening that file, so the box text
    // can be compared word for word.
    const QString garbage = temp.writeGarbage(QStringLiteral("garbage.sqlite"), &openError);
    QVERIFY(!garbage.isEmpty());
    QVERIFY(!openError.isEmpty());

    Made made;
    WindowProgram program(QStringLiteral("probe"), QStringLiteral("A probe"));
    program.setWindow(WindowProgram::Database::BesideProgram, without, recordingStoreWindow(&made));
    ModalAnswerer answerer;
    QCOMPARE(program.run({QStringLiteral("probe"), QStringLiteral("--credentials"), garbage}), status);

    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, box);
    QCOMPARE(answerer.last().text, openError);
    QCOMPARE(made.windows, windows);
    // When a window is made, it gets a store holding no clients.
    if (windows)
        QCOMPARE(made.clients, 0);
}

// The store-less setWindow() overload takes extra command-line options and hands the filled parser
// to the maker.
void tst_WindowProgram::withoutStoreTheWindowGetsTheOptions()
{
    const QCommandLineOption path({QStringLiteral("p"), QStringLiteral("path")}, QStringLiteral("A folder."),
                                  QStringLiteral("path"));
    Made made;
    QString value;
    WindowProgram program(QStringLiteral("bench"), QStringLiteral("A bench"));
    // setVersionName() changes the application name, while the display and desktop-file names
    // still derive from "bench".
    program.setVersionName(QStringLiteral("Other"));
    // The maker reads -p from the parser run() filled, which shows that the option was registered
    // before the arguments were parsed.
    program.setWindow({path}, [&](const QCommandLineParser &parser) {
        value = parser.value(path);
        return closingWindow(&made);
    });

    QCOMPARE(program.run({QStringLiteral("bench"), QStringLiteral("-p"), QStringLiteral("/some/folder")}), 0);

    QCOMPARE(value, QStringLiteral("/some/folder"));
    QCOMPARE(made.windows, 1);
    QCOMPARE(made.applicationName, QStringLiteral("Other"));
    QCOMPARE(made.displayName, QStringLiteral("bench"));
    QCOMPARE(made.desktopFileName, QStringLiteral("tallyforge-bench"));
}

void tst_WindowProgram::unknownEndpointItemStopsBeforeAnyWindow()
{
    // A misspelt endpoint item, "xero-tokn", must stop run() with status 2 before any window is
    // made. The critical box must name both the bad item and the known "xero-token".
    qputenv("TALLYFORGE_ENDPOINTS", "xero-tokn=http://127.0.0.1:9/token");
    // Clears the variable however the function leaves, including a failed check, so later tests
    // start without it.
    const auto unset = qScopeGuard([] { qunsetenv("TALLYFORGE_ENDPOINTS"); });
    TemporaryStore temp;
    Made made;
    WindowProgram program(QStringLiteral("probe"), QStringLiteral("A probe"));
    program.setWindow(WindowProgram::Database::BesideProgram, WithoutStore::GoOnEmpty, recordingStoreWindow(&made));
    ModalAnswerer answerer;
    // The store path itself is good, so the stop can come only from the endpoint setting.
    QCOMPARE(program.run({QStringLiteral("probe"), QStringLiteral("--credentials"), temp.path()}), 2);

    QCOMPARE(made.windows, 0);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QVERIFY2(answerer.last().text.contains(QLatin1String("\"xero-tokn\"")), qPrintable(answerer.last().text));
    QVERIFY2(answerer.last().text.contains(QLatin1String("xero-token")), qPrintable(answerer.last().text));
}

QTEST_MAIN(tst_WindowProgram)
#include "tst_windowprogram.moc"
