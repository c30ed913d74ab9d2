/*
 * Checks the advice shown when a credential store holds no clients. It covers three things: how
 * paths are shell-quoted for commands, how clients are counted in another database file without
 * touching it, and the full wording that names the open file, the setup commands and any other
 * default database holding clients. Each test builds its files in a QTemporaryDir, mostly through
 * TemporaryStore::seedFile with profiles from clients(). The file-system snapshot, taken before
 * and compared after, is what proves a peek leaves a foreign file alone.
 */
#include "skills/services/emptystoreadvice.h"

#include "tests/support/credentialbuilders.h"
#include "tests/support/temporarystore.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QSqlError>
#include <QTest>

using skills::EmptyStoreAdvice;
using testdata::credential;

// Each slot builds its own temporary directory, so the tests share no state and may run in any
// order.
class tst_EmptyStoreAdvice : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shellQuoted_data();
    void shellQuoted();
    void peekChangesNothing_data();
    void peekChangesNothing();
    void namesTheFileTheCommandsAndTheOtherDatabase();
    void anEndlessViewIsNamedUnreadable();
};

namespace {

// Every file and folder below \a root with its size and modification time.
QStringList snapshot(const QString &root)
{
    QStringList entries;
    // Hidden and system entries are included so that a "-journal", "-wal" or "-shm" companion
    // created beside the database shows up as a new entry.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot | QDir::System,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        const QFileInfo info = it.fileInfo();
        // Size and modification time in milliseconds make a rewrite of an existing file show up as
        // a changed entry, not only as a new one.
        entries.append(QStringLiteral("%1 %2 %3")
                           .arg(info.filePath())
                           .arg(info.size())
                           .arg(info.lastModified().toMSecsSinceEpoch()));
    }
    // QDirIterator gives no fixed order, so the list is sorted before two snapshots are compared
    // for equality.
    entries.sort();
    return entries;
}

// Builds one profile per name, each with a single credential for the given service whose client id
// is "id-" followed by the name.
QList<skills::ClientProfile> clients(const QStringList &names, const QString &service = QStringLiteral("xero"))
{
    QList<skills::ClientProfile> profiles;
    for (const QString &name : names)
        profiles.append({name, {{service, credential(QStringLiteral("id-") + name)}}});
    return profiles;
}

} // namespace

void tst_EmptyStoreAdvice::shellQuoted_data()
{
    QTest::addColumn<QString>("word");
    QTest::addColumn<QString>("quoted");
    // A path made only of plain characters comes back unquoted; every other row expects the whole
    // word wrapped in single quotes.
    QTest::newRow("plain path") << "/opt/tallyforge/config/credentials.sqlite"
                                << "/opt/tallyforge/config/credentials.sqlite";
    QTest::newRow("space") << "/home/ann/My Files/c.sqlite"
                           << "'/home/ann/My Files/c.sqlite'";
    // A single quote cannot appear inside single quotes, so it becomes '\'' (close the quote, an
    // escaped quote, reopen), and the word stays one shell argument.
    QTest::newRow("quote") << "/tmp/ann's.sqlite"
                           << "'/tmp/ann'\\''s.sqlite'";
    QTest::newRow("shell characters") << "/tmp/$HOME;rm *"
                                      << "'/tmp/$HOME;rm *'";
    QTest::newRow("address with query") << "postgresql:///tf?host=/run/postgresql&sslmode=disable"
                                        << "'postgresql:///tf?host=/run/postgresql&sslmode=disable'";
    // An empty word still quotes to '' so the shell receives one empty argument and does not drop
    // it.
    QTest::newRow("empty") << ""
                           << "''";
}

void tst_EmptyStoreAdvice::shellQuoted()
{
    QFETCH(QString, word);
    QFETCH(QString, quoted);
    QCOMPARE(EmptyStoreAdvice::shellQuoted(word), quoted);
}

void tst_EmptyStoreAdvice::peekChangesNothing_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<int>("expected");
    // The expected value is the client count, or -1 when there is no file or it is not a database.
    // Worked rows: three seeded clients, two seeded plus two only in the log gives four, and one
    // row in the older table.
    QTest::newRow("missing file in a missing folder") << "missing" << -1;
    // The expected counts of 3 and 4 also show that a client is one row per name, whatever
    // services it has.
    QTest::newRow("owner-only file, closed (write-ahead log)") << "wal" << 3;
    QTest::newRow("owner-only file held open by a writer") << "held" << 4;
    QTest::newRow("shared file (rollback journal)") << "shared" << 2;
    QTest::newRow("older seven-column table") << "old" << 1;
    QTest::newRow("not a database") << "garbage" << -1;
}

// Looking into another program's database creates no file or folder beside
// it, and changes neither its bytes nor its schema.
void tst_EmptyStoreAdvice::peekChangesNothing()
{
    QFETCH(QString, kind);
    QFETCH(int, expected);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QString path = dir.filePath(QStringLiteral("credentials.sqlite"));
    // Declared outside the branches so that, in the "held" case, the writer's connection stays
    // open through the peek and the comparisons below.
    std::unique_ptr<skills::CredentialStore> writer;
    if (kind == QLatin1String("missing")) {
        // Neither the folder nor the file exists, so a peek that created either would change the
        // snapshot.
        path = dir.filePath(QStringLiteral("absent/config/credentials.sqlite"));
    } else if (kind == QLatin1String("wal")) {
        TemporaryStore::seedFile(path, clients({QStringLiteral("A"), QStringLiteral("B"), QStringLiteral("C")}));
        QFile header(path);
        QVERIFY(header.open(QIODevice::ReadOnly));
        // Offset 18 of the SQLite header is the write version, and 2 means write-ahead-log mode.
        // In that mode an ordinary open creates "-wal" and "-shm" files beside the database.
        QCOMPARE(int(header.read(20).at(18)), 2); // the case that needs care
        // No log exists after seeding, so any "-wal" seen later would be one the peek created.
        QVERIFY(!QFileInfo::exists(path + QStringLiteral("-wal")));
    } else if (kind == QLatin1String("held")) {
        TemporaryStore::seedFile(path, clients({QStringLiteral("A"), QStringLiteral("B")}));
        writer = std::make_unique<skills::CredentialStore>();
        QVERIFY(writer->loadFromFile(path, nullptr));
        // Written while held open: these rows are still in the log.
        QVERIFY(writer->mergeServices(QStringLiteral("C"), {{QStringLiteral("xero"), credential(QStringLiteral("c"))}},
                                      nullptr));
        QVERIFY(writer->mergeServices(QStringLiteral("D"),
                                      {{QStringLiteral("deputy"), credential(QStringLiteral("d"))}}, nullptr));
        // The log exists only because the writer still holds the file; the count of 4 proves the
        // peek reads rows that are not yet in the main file.
        QVERIFY(QFileInfo::exists(path + QStringLiteral("-wal")));
    } else if (kind == QLatin1String("shared")) {
        QFile create(path);
        QVERIFY(create.open(QIODevice::WriteOnly));
        create.close();
        // The file is created empty and given group read and write first, so seedFile writes into
        // an already group-shared file; the row expects the rollback-journal case.
        QVERIFY(
            QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup));
        TemporaryStore::seedFile(path, clients({QStringLiteral("A"), QStringLiteral("B")}));
    } else if (kind == QLatin1String("old")) {
        {
            // A raw connection builds a table with the older seven columns and one row, to show
            // the count works without the store's current schema.
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("old"));
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery query(db);
            QVERIFY(query.exec(QStringLiteral(
                "CREATE TABLE credentials (client_name TEXT NOT NULL, service_name TEXT NOT NULL, client_id TEXT, "
                "client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
                "PRIMARY KEY(client_name, service_name))")));
            QVERIFY(
                query.exec(QStringLiteral("INSERT INTO credentials (client_name, service_name) VALUES ('A', 'xero')")));
            db.close();
        }
        // removeDatabase runs only after the inner scope has destroyed the query and the database
        // handle, because Qt warns when a connection is removed while still in use.
        QSqlDatabase::removeDatabase(QStringLiteral("old"));
    } else if (kind == QLatin1String("garbage")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // 4096 bytes of 'x' carry no SQLite header, so the count is -1.
        file.write(QByteArray(4096, 'x'));
    }
    // Both the snapshot and the bytes are taken after setup and before the peek, so only the
    // peek's own effects can differ.
    const QStringList before = snapshot(dir.path());
    QFile original(path);
    // A missing file reads as empty bytes, and the byte comparison below is then skipped.
    const QByteArray bytes = original.open(QIODevice::ReadOnly) ? original.readAll() : QByteArray();
    original.close();

    QCOMPARE(EmptyStoreAdvice::clientsInFile(path), expected);
    // The open file differs from the probed one, so the probed path is treated as "the other
    // database". Its launch command appears only when the count is above zero.
    const QString advice =
        EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, dir.filePath(QStringLiteral("open.sqlite")),
                               QStringLiteral("patrondesk"), {path});
    QCOMPARE(advice.contains(QStringLiteral("patrondesk -c ") + path), expected > 0);

    // Equal snapshots mean nothing was created, resized or touched anywhere under the folder,
    // including the write-ahead-log case.
    QCOMPARE(snapshot(dir.path()), before);
    if (!bytes.isEmpty()) {
        QVERIFY(original.open(QIODevice::ReadOnly));
        QVERIFY(original.readAll() == bytes);
    }
}

void tst_EmptyStoreAdvice::namesTheFileTheCommandsAndTheOtherDatabase()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The space in the folder name forces shellQuoted to wrap this path, which is why the expected
    // text uses quotedOpen in the commands.
    const QString open = dir.filePath(QStringLiteral("my files/credentials.sqlite"));
    const QString quotedOpen = QLatin1Char('\'') + open + QLatin1Char('\'');
    const QString other = dir.filePath(QStringLiteral("other.sqlite"));
    const QString empty = dir.filePath(QStringLiteral("empty.sqlite"));
    QList<skills::ClientProfile> otherClients = clients({QStringLiteral("Acme"), QStringLiteral("Bravo")});
    // The other file holds three clients in all, two under the default service and one under
    // "qbo". The general view reports 3, while the connections-only check below reports 1.
    otherClients += clients({QStringLiteral("Charlie")}, QStringLiteral("qbo"));
    TemporaryStore::seedFile(other, otherClients);
    // An empty database, the open file itself and the nonexistent "none.sqlite" are all passed as
    // candidates, yet only the file with clients is named.
    TemporaryStore::seedFile(empty, {});
    TemporaryStore::seedFile(open, {});

    QCOMPARE(EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, open, QStringLiteral("patrondesk"),
                                    {open, empty, other, dir.filePath(QStringLiteral("none.sqlite"))}),
             QStringLiteral("No clients in %1. Add one to this file with: setupwizard -c %2 (or, in a terminal: "
                            "setupconsole -c %2). The other default database, %3, holds 3 clients; open it with: "
                            "patrondesk -c %3.")
                 .arg(open, quotedOpen, other));

    // A file a reader left missing is named so, with what creates it.
    const QString missing = dir.filePath(QStringLiteral("not yet/credentials.sqlite"));
    // When the open file does not exist, the advice names the tools that create it and still
    // points at the other database.
    QCOMPARE(EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, missing, QStringLiteral("patrondesk"), {other}),
             QStringLiteral("No credential database at %1; setupwizard, setupconsole or \"tallyforge import\" "
                            "creates one: setupwizard -c %2 (or, in a terminal: setupconsole -c %2). The other "
                            "default database, %3, holds 3 clients; open it with: patrondesk -c %3.")
                 .arg(missing, QLatin1Char('\'') + missing + QLatin1Char('\''), other));

    // The QuickBooks list counts only connected accounts, which no setup makes.
    QCOMPARE(EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::QuickBooksConnections, open, QStringLiteral("ledgerprobe"),
                                    {other}),
             QStringLiteral("No QuickBooks clients in %1. A QuickBooks client appears here after File \u2192 Connect "
                            "New Account, not after a setup: setupwizard and setupconsole store only the app's "
                            "credentials. The other default database, %2, holds 1 QuickBooks client; open it with: "
                            "ledgerprobe -c %2.")
                 .arg(open, other));

    // The open file itself is never "the other one", however it is spelled.
    const QString spelledOtherwise = dir.filePath(QStringLiteral("my files/../other.sqlite"));
    // The path reaches "other.sqlite" through "..", so it is recognised as the same file and no
    // other database is offered.
    QVERIFY(!EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, spelledOtherwise, QStringLiteral("x"), {other})
                 .contains(QStringLiteral("other default")));

    // A program that names itself nothing is named by its file.
    QVERIFY(EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, open, QString(), {other})
                .contains(QStringLiteral("open it with: tst_emptystoreadvice -c ") + other));
}

// Another user's file can define "credentials" as a view that never ends:
// the look gives up within a fraction of a second and says so.
void tst_EmptyStoreAdvice::anEndlessViewIsNamedUnreadable()
{
    // The view below recurses without end, so any count over it can only stop by giving up.
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString hostile = dir.filePath(QStringLiteral("hostile.sqlite"));
    {
        // A named connection, closed and removed after the scope, leaves nothing open on the file
        // when clientsInFile reads it.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("hostile"));
        db.setDatabaseName(hostile);
        QVERIFY(db.open());
        QSqlQuery query(db);
        QVERIFY2(
            query.exec(QStringLiteral("CREATE VIEW credentials AS WITH RECURSIVE n(client_name, service_name) AS "
                                      "(SELECT 'a', 'xero' UNION ALL SELECT client_name || 'a', service_name FROM n) "
                                      "SELECT client_name, service_name FROM n")),
            qPrintable(query.lastError().text()));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("hostile"));

    QElapsedTimer clock;
    clock.start();
    // clientsInFile reports TooSlow, not a count or -1, so the advice can call the file
    // unreadable.
    QCOMPARE(EmptyStoreAdvice::clientsInFile(hostile), EmptyStoreAdvice::TooSlow);
    // The ten-second bound is only a ceiling against hanging; it does not check how fast the
    // give-up is.
    QVERIFY2(clock.elapsed() < 10000, qPrintable(QString::number(clock.elapsed())));
    const QString open = dir.filePath(QStringLiteral("open.sqlite"));
    // The open file is seeded empty so that the text takes the empty-store form before naming the
    // other database.
    TemporaryStore::seedFile(open, {});
    QVERIFY(EmptyStoreAdvice::text(EmptyStoreAdvice::Shows::AnyClient, open, QStringLiteral("x"), {hostile})
                .contains(QStringLiteral("The other default database, %1, is unreadable").arg(hostile)));
}

// QTEST_GUILESS_MAIN needs no GUI, so the test runs headless.
QTEST_GUILESS_MAIN(tst_EmptyStoreAdvice)
#include "tst_emptystoreadvice.moc"
