#include "skills/store/credentialstore.h"

#include <QDir>
#include <QProcess>
#include <QRandomGenerator>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

// Stores in separate processes on one file: each sees the others' changes of
// the clients and the API key, ignores their bookkeeping, and its list always
// equals what a fresh load of the file gives.
class tst_LiveStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void otherProcessChangeArrivesWithinASecond_data();
    void otherProcessChangeArrivesWithinASecond();
    void leaseInAnotherProcessCausesNoReload();
    void randomWritesFromTwoProcessesKeepEveryCopyExact();

private:
    std::unique_ptr<QProcess> startWorker(const QStringList &arguments);
    static bool finishedCleanly(QProcess &process);
    static QByteArray ask(QProcess &worker, const QStringList &command);
    void addClient(const QString &name, const QString &service);

    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_db;
};

void tst_LiveStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = m_dir->filePath(QStringLiteral("credentials.sqlite"));
    addClient(QStringLiteral("Acme"), QStringLiteral("qbo"));
}

void tst_LiveStore::addClient(const QString &name, const QString &service)
{
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
    ServiceCredential set;
    set.clientId = QStringLiteral("fake-id");
    QVERIFY2(store.mergeServices(name, {{service, set}}, &error), qPrintable(error));
}

std::unique_ptr<QProcess> tst_LiveStore::startWorker(const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->start(QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker")),
                   arguments);
    return process;
}

bool tst_LiveStore::finishedCleanly(QProcess &process)
{
    if (!process.waitForFinished(60000))
        return false;
    const QByteArray err = process.readAllStandardError();
    if (!err.isEmpty())
        qWarning("worker: %s", err.constData());
    return process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

QByteArray tst_LiveStore::ask(QProcess &worker, const QStringList &command)
{
    worker.write(command.join(QLatin1Char('\t')).toUtf8() + '\n');
    while (!worker.canReadLine()) {
        if (!worker.waitForReadyRead(60000))
            return QByteArray("no answer");
    }
    return worker.readLine().trimmed();
}

void tst_LiveStore::otherProcessChangeArrivesWithinASecond_data()
{
    QTest::addColumn<QStringList>("worker");
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QStringList>("expected");
    QTest::addColumn<bool>("listChanges");

    // The file is made per test function, after this table.
    const QString db = QStringLiteral("@db");
    const QString acme = QStringLiteral("Acme"), beta = QStringLiteral("Beta");
    QTest::addRow("client added")
        << QStringList{QStringLiteral("merge"), db, beta, QStringLiteral("xero"), QStringLiteral("1"),
                       QStringLiteral("b")}
        << QString() << QStringList{acme, beta} << true;
    QTest::addRow("set added")
        << QStringList{QStringLiteral("merge"), db, acme, QStringLiteral("xero"), QStringLiteral("1"),
                       QStringLiteral("a")}
        << QString() << QStringList{acme} << true;
    // Any tool that writes the table counts, not only this suite's store.
    QTest::addRow("plain SQL delete") << QStringList() << QStringLiteral("DELETE FROM credentials") << QStringList()
                                      << true;
    QTest::addRow("API key") << QStringList()
                             << QStringLiteral("INSERT OR REPLACE INTO api_keys (id, api_key, created_at) "
                                               "VALUES (1, 'tf_fake', 0)")
                             << QStringList{acme} << false;
}

void tst_LiveStore::otherProcessChangeArrivesWithinASecond()
{
    QFETCH(QStringList, worker);
    QFETCH(QString, sql);
    QFETCH(QStringList, expected);
    QFETCH(bool, listChanges);

    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
    const QList<ClientProfile> before = store.clients();
    // The list's changes arrive by name, the key's on their own.
    QSignalSpy clientsChanged(&store, &CredentialStore::clientsChanged);
    QSignalSpy keyChanged(&store, &CredentialStore::apiKeyChanged);
    QSignalSpy &changed = listChanges ? clientsChanged : keyChanged;
    QSignalSpy reloaded(&store, &CredentialStore::reloaded);

    worker.replaceInStrings(QStringLiteral("@db"), m_db);
    if (!worker.isEmpty()) {
        auto process = startWorker(worker);
        QVERIFY(finishedCleanly(*process));
    } else {
        QProcess sqlite;
        sqlite.start(QStringLiteral("sqlite3"), {m_db, sql});
        if (!sqlite.waitForStarted())
            QSKIP("the sqlite3 command-line tool is not installed");
        QVERIFY(finishedCleanly(sqlite));
    }

    QTRY_COMPARE_WITH_TIMEOUT(changed.count(), 1, 1000);
    QStringList names;
    for (const ClientProfile &profile : store.clients())
        names << profile.name;
    QCOMPARE(names, expected);
    QCOMPARE(store.clients() != before, listChanges);
    CredentialStore fresh;
    QVERIFY2(fresh.loadFromFile(m_db, &error), qPrintable(error));
    QCOMPARE(store.clients(), fresh.clients());
    // Once seen, the same change is not seen again.
    QVERIFY(!changed.wait(3 * store.watchInterval()));
    QCOMPARE(reloaded.count(), 0);
}

void tst_LiveStore::leaseInAnotherProcessCausesNoReload()
{
    CredentialStore store;
    store.setWatchInterval(0);
    QString error;
    QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
    // This program's own key write is not another program's change either.
    QVERIFY2(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake"), &error), qPrintable(error));
    QSignalSpy reloaded(&store, &CredentialStore::reloaded);
    QSignalSpy changed(&store, &CredentialStore::clientsChanged);
    QSignalSpy key(&store, &CredentialStore::apiKeyChanged);

    auto lease = startWorker({QStringLiteral("lease"), m_db, QStringLiteral("Acme"), QStringLiteral("qbo")});
    QVERIFY(finishedCleanly(*lease));
    QVERIFY(store.checkForChanges(&error));
    QCOMPARE(changed.count() + reloaded.count() + key.count(), 0);

    // The same check does notice a change of the clients.
    auto merge = startWorker({QStringLiteral("merge"), m_db, QStringLiteral("Acme"), QStringLiteral("deputy"),
                              QStringLiteral("1"), QStringLiteral("d")});
    QVERIFY(finishedCleanly(*merge));
    QVERIFY(store.checkForChanges(&error));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toStringList(), QStringList{QStringLiteral("Acme")});
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")),
             QStringList({QStringLiteral("deputy"), QStringLiteral("qbo")}));
    QVERIFY(store.checkForChanges(&error));
    QCOMPARE(changed.count() + reloaded.count() + key.count(), 1);
}

void tst_LiveStore::randomWritesFromTwoProcessesKeepEveryCopyExact()
{
    const quint32 seed = QRandomGenerator::global()->generate();
    QRandomGenerator random(seed);
    // Names that differ only in letter case or in the blanks that writes
    // trim, and a service key that is empty, are where a piecemeal update and
    // a full reload could disagree.
    const QStringList clients = {QStringLiteral("Acme"),   QStringLiteral("acme"), QStringLiteral("Beta"),
                                 QStringLiteral(" Zeta "), QStringLiteral("Zeta"), QStringLiteral("Ünïcode")};
    const QStringList services = {QStringLiteral("qbo"), QStringLiteral("xero"), QStringLiteral("deputy"), QString()};
    const auto pick = [&random](const QStringList &from) { return from.at(int(random.bounded(from.size()))); };

    std::unique_ptr<QProcess> workers[2] = {startWorker({QStringLiteral("script"), m_db}),
                                            startWorker({QStringLiteral("script"), m_db})};
    bool behind[2] = {false, false};
    const int steps = 200;
    for (int step = 0; step < steps; ++step) {
        const int writer = int(random.bounded(2));
        const QString value = random.bounded(5) ? QStringLiteral("v%1").arg(step) : QString();
        QStringList command;
        switch (random.bounded(6)) {
            case 0:
            case 1:
                command = {QStringLiteral("put"), pick(clients), pick(services), value};
                break;
            case 2:
                command = {QStringLiteral("replace"), pick(clients), value};
                for (const QString &service : services) {
                    if (random.bounded(2))
                        command << service;
                }
                break;
            case 3:
                command = {QStringLiteral("remove"), pick(clients)};
                break;
            case 4:
                command = {QStringLiteral("lease"), pick(clients), pick(services)};
                break;
            default:
                command = {QStringLiteral("key"), QStringLiteral("fake%1").arg(step)};
                break;
        }
        const QString where =
            QStringLiteral("step %1 (%2 by worker %3, seed %4)").arg(step).arg(command.first()).arg(writer).arg(seed);
        const QByteArray written = ask(*workers[writer], command);
        // Leases and the API key reload nothing, so a worker that has not yet
        // looked for the other's changes stays behind after them.
        const bool writesClients = command.first() != QLatin1String("lease") && command.first() != QLatin1String("key");
        if (writesClients || !behind[writer])
            QVERIFY2(written == "same", qPrintable(where + QStringLiteral(": ") + QString::fromUtf8(written)));
        if (writesClients)
            behind[writer] = false;
        // The other worker mostly looks for the change at once (on demand
        // rather than by the timer, so every step is compared at a known
        // point); now and then it stays behind, so that its next write finds
        // the file changed since its last load.
        if (random.bounded(3) == 0) {
            behind[1 - writer] = true;
            continue;
        }
        const QByteArray other = ask(*workers[1 - writer], {QStringLiteral("check")});
        QVERIFY2(other == "same", qPrintable(where + QStringLiteral(", other worker: ") + QString::fromUtf8(other)));
        behind[1 - writer] = false;
    }
    for (auto &worker : workers) {
        worker->closeWriteChannel();
        QVERIFY(finishedCleanly(*worker));
    }
}

QTEST_GUILESS_MAIN(tst_LiveStore)
#include "tst_livestore.moc"
