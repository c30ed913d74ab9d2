/*
 * Tests tooling::openCredentialStore, which opens a credential store at a path and, per its
 * WithoutStore mode, decides what the operator sees when opening fails. A ModalAnswerer records
 * and answers every message box, so its kind, title and text can be compared with the error a
 * store reports for the same path. Each test gets a fresh temporary directory from init. The
 * reader mode GoOnEmptyCreatingNothing must show no box, create neither file nor folder for a
 * missing path, and leave missingDatabase naming that path.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/temporarystore.h"
#include "tooling/opencredentialstore.h"

#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

using skills::CredentialStore;
using tooling::WithoutStore;

// Registered so WithoutStore can be a QTest data column.
Q_DECLARE_METATYPE(tooling::WithoutStore)

// The windowed programs' one start-up path: what the operator is told when the
// database will not open, and that nothing is said when it does.
class tst_OpenCredentialStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void cleanup();
    void tellsWhyTheStoreDidNotOpen_data();
    void tellsWhyTheStoreDidNotOpen();
    void readerLeavesAMissingDatabaseMissing_data();
    void readerLeavesAMissingDatabaseMissing();

private:
    std::unique_ptr<TemporaryStore> m_temp;
};

void tst_OpenCredentialStore::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
}

void tst_OpenCredentialStore::cleanup()
{
    m_temp.reset();
}

void tst_OpenCredentialStore::tellsWhyTheStoreDidNotOpen_data()
{
    // An empty kind marks a row where opening succeeds and no box appears; Stop expects a critical
    // box, GoOnEmpty a warning.
    QTest::addColumn<QString>("file");
    QTest::addColumn<WithoutStore>("without");
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("title");

    QTest::newRow("a file that is not a database, viewer")
        << QStringLiteral("garbage") << WithoutStore::GoOnEmpty << QStringLiteral("warning")
        << QStringLiteral("Credentials not loaded");
    QTest::newRow("a file that is not a database, setup")
        << QStringLiteral("garbage") << WithoutStore::Stop << QStringLiteral("critical")
        << QStringLiteral("Unable to initialise credential database");
    QTest::newRow("a folder that cannot be made, viewer")
        << QStringLiteral("under a file") << WithoutStore::GoOnEmpty << QStringLiteral("warning")
        << QStringLiteral("Credentials not loaded");
    QTest::newRow("opens") << QStringLiteral("new") << WithoutStore::Stop << QString() << QString();
}

void tst_OpenCredentialStore::tellsWhyTheStoreDidNotOpen()
{
    QFETCH(QString, file);
    QFETCH(WithoutStore, without);
    QFETCH(QString, kind);
    QFETCH(QString, title);

    QString path;
    QString expected;
    if (file == QLatin1String("garbage")) {
        // Returns the garbage file's path and, through expected, the text the box must show.
        path = m_temp->writeGarbage(QStringLiteral("garbage.sqlite"), &expected);
        QVERIFY(!path.isEmpty());
    } else if (file == QLatin1String("under a file")) {
        // A plain file named plain makes the folder plain/config impossible to create; a probe
        // store opened on that path supplies the expected error text.
        QFile plain(m_temp->filePath(QStringLiteral("plain")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        path = m_temp->filePath(QStringLiteral("plain/config/credentials.sqlite"));
        CredentialStore probe;
        QVERIFY(!probe.loadFromFile(path, &expected));
    } else {
        path = m_temp->filePath(QStringLiteral("new.sqlite"));
    }

    CredentialStore store;
    // Made before the call so it catches any box the call shows.
    ModalAnswerer answerer;
    const bool opened = tooling::openCredentialStore(&store, path, without);

    QCOMPARE(opened, kind.isEmpty());
    if (opened) {
        QCOMPARE(answerer.count(), 0);
        return;
    }
    QVERIFY(!expected.isEmpty());
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, kind);
    QCOMPARE(answerer.last().title, title);
    QCOMPARE(answerer.last().text, expected);
    // After a failure the store still has no clients.
    QVERIFY(store.clients().isEmpty());
}

void tst_OpenCredentialStore::readerLeavesAMissingDatabaseMissing_data()
{
    QTest::addColumn<QString>("file"); // in the temporary directory
    QTest::addColumn<bool>("there");

    QTest::newRow("a missing file") << QStringLiteral("read.sqlite") << false;
    QTest::newRow("a missing folder") << QStringLiteral("config/team/read.sqlite") << false;
    QTest::newRow("a file that is there opens") << QStringLiteral("read.sqlite") << true;
}

// A program that only reads makes no database, nor its folder, and says
// nothing of one that is not there: its window tells what creates one.
void tst_OpenCredentialStore::readerLeavesAMissingDatabaseMissing()
{
    QFETCH(QString, file);
    QFETCH(bool, there);

    const QString path = m_temp->filePath(file);
    // seedFile with an empty map creates a real database file for the row where one is there.
    if (there)
        TemporaryStore::seedFile(path, {});
    CredentialStore store;
    ModalAnswerer answerer;
    QCOMPARE(tooling::openCredentialStore(&store, path, WithoutStore::GoOnEmptyCreatingNothing), there);

    QCOMPARE(answerer.count(), 0);
    QCOMPARE(QFileInfo::exists(path), there);
    // The folder must exist only when the file was seeded or the path has no subfolder, since the
    // temporary directory itself is always present.
    QCOMPARE(QFileInfo::exists(QFileInfo(path).path()), there || !file.contains(u'/'));
    QCOMPARE(tooling::missingDatabase(&store), there ? QString() : path);
    // databasePath stays empty when nothing opened, so a missing file is named only through
    // missingDatabase.
    QCOMPARE(store.databasePath(), there ? path : QString());
}

QTEST_MAIN(tst_OpenCredentialStore)

#include "tst_opencredentialstore.moc"
