/*
 * Starts the credentialworker program as several separate processes against one shared store, once
 * on an SQLite file and once on a PostgreSQL test database, and checks the outcome through a fresh
 * CredentialStore in the test process. init() gives every row an empty store: it drops the
 * PostgreSQL tables, or makes a new temporary file and closes the test's own handle on it. Each
 * test starts workers with startWorker() and waits for them with finishedCleanly(). For SQLite it
 * also asks integrity() whether the file is still whole. The postgresql rows are skipped when
 * initTestCase() found no server.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/postgrestestdatabase.h"
#include "tests/support/temporarystore.h"
#include "tests/support/testenvironment.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <memory>
#include <vector>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

// Several real processes on one credential database: no lost update, no torn
// client after a crash, no failure under load that the busy timeout absorbs.
class tst_StoreProcesses : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void staleWriterKeepsSetsWrittenMeanwhile_data() { engines(); }
    void staleWriterKeepsSetsWrittenMeanwhile();
    void interleavedMergesKeepEveryonesSet_data() { engines(); }
    void interleavedMergesKeepEveryonesSet();
    void killedWriterLeavesWholeClients_data() { engines(); }
    void killedWriterLeavesWholeClients();
    void severalWritersAndReaders_data() { engines(); }
    void severalWritersAndReaders();

private:
    // The worker is looked for beside this test's own executable, whatever the working directory
    // is.
    QString worker() const
    {
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker"));
    }
    std::unique_ptr<QProcess> startWorker(const QStringList &arguments);
    // The default of 300000 ms gives a worker five minutes; a worker still running then counts as
    // unclean.
    static bool finishedCleanly(QProcess &process, int timeoutMs = 300000);
    QString integrity();

    static void engines();

    std::unique_ptr<TemporaryStore> m_temp;
    QString m_db;       // the file, or the PostgreSQL database, the processes share
    QString m_postgres; // the PostgreSQL test database; empty without a server
    // The reason PostgreSQL is unavailable, filled in by PostgresTestDatabase::create and used as
    // the skip message.
    QString m_noServer;
};

// Every test runs twice, as rows tagged sqlite and postgresql; init() picks the engine from the
// tag, not from the postgres column.
void tst_StoreProcesses::engines()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void tst_StoreProcesses::initTestCase()
{
    m_postgres = PostgresTestDatabase::create(QStringLiteral("storeprocesses"), &m_noServer);
}

void tst_StoreProcesses::init()
{
    if (qstrcmp(QTest::currentDataTag(), "postgresql") == 0) {
        if (m_postgres.isEmpty())
            QSKIP(qPrintable(m_noServer));
        // Dropping the four tables with CASCADE leaves nothing from an earlier row or run, so
        // counts such as writers × writes start from zero.
        for (const char *table : {"credentials", "api_keys", "renewal_leases", "renewal_log"})
            PostgresTestDatabase::exec(m_postgres,
                                       QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(QLatin1String(table)));
        m_db = m_postgres;
        // A store is opened once on the emptied database, and the row fails here if that fails,
        // before any worker starts.
        CredentialStore store;
        QString error;
        QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
        return;
    }
    // A new temporary store for every row, so SQLite rows also start empty.
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_db = m_temp->path();
    // The file exists with its schema; only the processes under test hold it open.
    m_temp->store()->close();
}

std::unique_ptr<QProcess> tst_StoreProcesses::startWorker(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    // Separate channels keep stderr out of readLine(), so the lines the tests read come only from
    // the worker's standard output.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->start(worker(), arguments);
    return process;
}

bool tst_StoreProcesses::finishedCleanly(QProcess &process, int timeoutMs)
{
    // A worker still running after the timeout is reported as not clean; it is not killed here.
    if (!process.waitForFinished(timeoutMs))
        return false;
    const QByteArray err = process.readAllStandardError();
    // Anything the worker wrote to stderr is logged even when it exited with 0, so its warnings
    // stay visible.
    if (!err.isEmpty())
        qWarning("worker: %s", err.constData());
    // Clean means both a normal exit and exit code 0, so either a crash or a nonzero code fails
    // the caller's QVERIFY.
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QString tst_StoreProcesses::integrity()
{
    // The server keeps its own files whole; there is no file to check.
    if (m_db.startsWith(QLatin1String("postgresql:")))
        return QStringLiteral("ok");
    const QString name = QStringLiteral("integrity-check");
    QString result;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(m_db);
        if (db.open()) {
            QSqlQuery query(db);
            if (query.exec(QStringLiteral("PRAGMA integrity_check")) && query.next())
                result = query.value(0).toString();
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return result;
}

void tst_StoreProcesses::staleWriterKeepsSetsWrittenMeanwhile()
{
    {
        // Seeds Acme with a single xero set through a store that is destroyed before any worker
        // starts.
        CredentialStore store;
        QVERIFY(store.loadFromFile(m_db, nullptr));
        ClientProfile acme;
        acme.name = QStringLiteral("Acme");
        ServiceCredential xero;
        xero.clientId = QStringLiteral("xero-id");
        acme.services.insert(QStringLiteral("xero"), xero);
        QVERIFY(store.addOrUpdateClient(acme, nullptr));
    }

    // The first process takes its copy of the client now and writes much later,
    // as a window that has been open since morning would.
    auto stale = startWorker(
        {QStringLiteral("stale"), m_db, QStringLiteral("Acme"), QStringLiteral("qbo"), QStringLiteral("q")});
    // The stale worker prints loaded once it holds its copy, and waiting for that line puts its
    // read before the other worker's merge.
    QVERIFY(stale->waitForReadyRead(60000));
    QCOMPARE(stale->readLine().trimmed(), QByteArray("loaded"));

    // A single merge of a deputy set finishes before the stale worker is released, so it lands
    // between the stale read and the stale write.
    auto noon = startWorker({QStringLiteral("merge"), m_db, QStringLiteral("Acme"), QStringLiteral("deputy"),
                             QStringLiteral("1"), QStringLiteral("d")});
    QVERIFY(finishedCleanly(*noon));

    // The go line releases the stale worker to write its qbo set; closing the channel leaves it
    // nothing more to read.
    stale->write("go\n");
    stale->closeWriteChannel();
    QVERIFY(finishedCleanly(*stale));

    CredentialStore store;
    QVERIFY(store.loadFromFile(m_db, nullptr));
    // All three sets must survive: deputy from the merge, qbo from the stale write, and xero from
    // the seed, whose clientId must be unchanged.
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")),
             QStringList({QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")}));
    QCOMPARE(store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")).clientId,
             QStringLiteral("xero-id"));
}

void tst_StoreProcesses::interleavedMergesKeepEveryonesSet()
{
    // Both workers write the same client at once, each only its own service; with 150 writes the
    // expected last tokens are a-149 and b-149.
    const int writes = 150;
    auto first = startWorker({QStringLiteral("merge"), m_db, QStringLiteral("Shared"), QStringLiteral("qbo"),
                              QString::number(writes), QStringLiteral("a")});
    auto second = startWorker({QStringLiteral("merge"), m_db, QStringLiteral("Shared"), QStringLiteral("deputy"),
                               QString::number(writes), QStringLiteral("b")});
    QVERIFY(finishedCleanly(*first));
    QVERIFY(finishedCleanly(*second));

    CredentialStore store;
    QVERIFY(store.loadFromFile(m_db, nullptr));
    const ClientProfile *shared = store.findClient(QStringLiteral("Shared"));
    QVERIFY(shared);
    // Only the two merged services may exist, since Shared was never seeded.
    QCOMPARE(shared->services.keys(), QStringList({QStringLiteral("deputy"), QStringLiteral("qbo")}));
    QCOMPARE(shared->services.value(QStringLiteral("qbo")).accessToken, QStringLiteral("a-%1").arg(writes - 1));
    QCOMPARE(shared->services.value(QStringLiteral("deputy")).accessToken, QStringLiteral("b-%1").arg(writes - 1));
    QCOMPARE(integrity(), QStringLiteral("ok"));
}

void tst_StoreProcesses::killedWriterLeavesWholeClients()
{
    // The seed appears in the failure messages and in the final log line, so a failing run's
    // random choices can be reproduced.
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    const int rounds = 15;
    const int clients = 3;
    int killedMidWrite = 0;

    for (int round = 0; round < rounds; ++round) {
        // The worker is told to run far longer than the at most 11 lines a round waits for, so it
        // is normally still writing when it is killed.
        auto writer =
            startWorker({QStringLiteral("generations"), m_db, QString::number(clients), QStringLiteral("1000000")});
        // Let it commit a random number of rounds, then kill it wherever it is.
        const int rounds = int(random.bounded(1, 12));
        int seen = 0;
        // Several lines can arrive in one read and each counts, so seen can end up above rounds.
        while (seen < rounds) {
            QVERIFY2(writer->waitForReadyRead(60000), qPrintable(QStringLiteral("seed %1").arg(seed)));
            while (writer->canReadLine()) {
                writer->readLine();
                ++seen;
            }
        }
        // A few microseconds of spinning spreads the kill over the next write.
        const int spin = int(random.bounded(0, 20000));
        // volatile keeps the empty loop from being optimised away.
        for (volatile int i = 0; i < spin; i = i + 1) { }
        writer->kill();
        QVERIFY(writer->waitForFinished(60000));
        // A worker that ended on its own before the kill exits normally and is not counted.
        if (writer->exitStatus() == QProcess::CrashExit)
            ++killedMidWrite;

        CredentialStore store;
        QString error;
        // The store must still load after each kill, from the state that all earlier rounds left.
        QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
        QCOMPARE(integrity(), QStringLiteral("ok"));
        // Each client present needs all three services with one generation in clientId, realmId
        // and accessToken; a mix means a kill split one client's write.
        for (const ClientProfile &profile : store.clients()) {
            QCOMPARE(profile.services.keys(),
                     QStringList({QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")}));
            const QString generation = profile.services.first().clientId;
            for (const ServiceCredential &set : profile.services)
                QVERIFY2(set.clientId == generation && set.realmId == generation && set.accessToken == generation,
                         qPrintable(QStringLiteral("%1 mixes generations (seed %2)").arg(profile.name).arg(seed)));
        }
    }
    qInfo("killed the writer %d times (seed %u); every client stayed whole", killedMidWrite, seed);
}

void tst_StoreProcesses::severalWritersAndReaders()
{
    // Each writer adds one new set per write to its own client and to a client
    // that all of them share, so a lost write shows as a missing set.
    const int writers = 4;
    const int writes = 250;
    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<QProcess>> processes;
    for (int w = 0; w < writers; ++w) {
        // Odd writers share Shared and even ones get Own-0 and Own-2, so with 4 writers Shared
        // collects 2 × 250 = 500 sets and each own client 250.
        const QString client = (w % 2) ? QStringLiteral("Shared") : QStringLiteral("Own-%1").arg(w);
        processes.push_back(startWorker(
            {QStringLiteral("spread"), m_db, client, QStringLiteral("w%1").arg(w), QString::number(writes)}));
    }
    // There are two readers, each given 150; the log line counts their 300 reads.
    for (int r = 0; r < 2; ++r)
        processes.push_back(startWorker({QStringLiteral("read"), m_db, QStringLiteral("150")}));
    for (auto &process : processes)
        QVERIFY(finishedCleanly(*process, 600000));
    qInfo("%d writes by %d writers and 300 full reads by 2 readers took %lld ms", writers * writes, writers,
          clock.elapsed());

    CredentialStore store;
    QVERIFY(store.loadFromFile(m_db, nullptr));
    int sets = 0;
    for (const ClientProfile &profile : store.clients()) {
        for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
            // A set's clientId must equal its service key, so no set is stored under another name.
            QVERIFY(it.value().clientId == it.key());
            ++sets;
        }
    }
    // 4 writers × 250 writes give 1000 sets; fewer means a write was lost.
    QCOMPARE(sets, writers * writes);
    QCOMPARE(store.findClient(QStringLiteral("Shared"))->services.size(), 2 * writes);
    QCOMPARE(integrity(), QStringLiteral("ok"));
}

QTEST_GUILESS_MAIN(tst_StoreProcesses)
#include "tst_storeprocesses.moc"
