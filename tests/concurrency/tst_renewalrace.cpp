#include "skills/store/credentialstore.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/rotatingtokenservice.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"

#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSignalSpy>
#include <QTest>

#include <memory>

using skills::CredentialStore;
using skills::ServiceCredential;
using skills::TokenRefresher;

// Rotating refresh tokens die when their successor is issued: whoever renews,
// wherever, the token must be spent once and the newest one must end up stored.
class tst_RenewalRace : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void twoProcessesSpendTheTokenOnce_data();
    void twoProcessesSpendTheTokenOnce();
    void twoStoresInOneProcessSpendTheTokenOnce();
    void killedHolderOnThisMachineDelaysNothing();

private:
    QString worker() const
    {
        // The worker binary is looked for next to this test's own executable, so both must be
        // built into one directory.
        return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("credentialworker"));
    }
    std::unique_ptr<QProcess> startRenewal(const QString &service, int timeoutMs);

    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<StandInServer> m_server;
};

void tst_RenewalRace::init()
{
    qunsetenv("XERO_CLIENT_ID");
    qunsetenv("XERO_CLIENT_SECRET");
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_server = std::make_unique<StandInServer>();
    QVERIFY(m_server->start());

    ServiceCredential set;
    set.clientId = QStringLiteral("fake-client-id");
    set.refreshToken = QStringLiteral("fake-first-refresh");
    set.accessToken = QStringLiteral("fake-first-access");
    // Both sets hold the refresh token each test's RotatingTokenService is built to accept, so
    // either service can be renewed.
    m_temp->seed(QStringLiteral("Acme"), {{QStringLiteral("xero"), set}, {QStringLiteral("deputy"), set}});
    // Only the renewers under test hold the file open.
    m_temp->store()->close();
}

// The worker loads the file, prints "loaded" and waits for a line on stdin; the base URL serves as
// the Xero token URL and as the broker's address alike.
std::unique_ptr<QProcess> tst_RenewalRace::startRenewal(const QString &service, int timeoutMs)
{
    auto process = std::make_unique<QProcess>();
    process->start(worker(),
                   {QStringLiteral("renew"), m_temp->path(), QStringLiteral("Acme"), service, m_server->baseUrl(),
                    QString::number(timeoutMs)});
    return process;
}

void tst_RenewalRace::twoProcessesSpendTheTokenOnce_data()
{
    QTest::addColumn<QString>("service");
    QTest::newRow("xero directly") << QStringLiteral("xero");
    QTest::newRow("deputy through the broker") << QStringLiteral("deputy");
}

void tst_RenewalRace::twoProcessesSpendTheTokenOnce()
{
    QFETCH(QString, service);
    RotatingTokenService tokens(QStringLiteral("fake-first-refresh"), 300);
    m_server->setFallback(tokens.handler());

    // Both load the same refresh token before either renews, as two windows
    // open since morning would.
    auto first = startRenewal(service, 10000);
    auto second = startRenewal(service, 10000);
    // Reading "loaded" from both before writing "go" guarantees that both hold the same, not yet
    // spent refresh token when renewing starts.
    for (QProcess *process : {first.get(), second.get()}) {
        QVERIFY(process->waitForReadyRead(60000));
        QCOMPARE(process->readLine().trimmed(), QByteArray("loaded"));
    }
    first->write("go\n");
    second->write("go\n");

    for (QProcess *process : {first.get(), second.get()}) {
        // Both must report success: with one grant and no refusals, the process that did not reach
        // the server still ended with the winner's tokens.
        QTRY_VERIFY_WITH_TIMEOUT(process->state() == QProcess::NotRunning, 60000);
        QCOMPARE(process->readAllStandardOutput().trimmed(), QByteArray("renewed"));
        QCOMPARE(process->exitCode(), 0);
    }
    QCOMPARE(tokens.grants(), 1);
    QCOMPARE(tokens.refusals(), 0);
    // Read back from the file after both processes have exited, so this is what the later writer
    // left behind.
    const ServiceCredential now = m_temp->storedInFile(QStringLiteral("Acme"), service);
    QCOMPARE(now.refreshToken, tokens.liveRefreshToken());
    QCOMPARE(now.accessToken, tokens.lastAccessToken());
}

void tst_RenewalRace::twoStoresInOneProcessSpendTheTokenOnce()
{
    RotatingTokenService tokens(QStringLiteral("fake-first-refresh"), 200);
    m_server->setFallback(tokens.handler());

    CredentialStore one, two;
    QVERIFY(one.loadFromFile(m_temp->path(), nullptr));
    QVERIFY(two.loadFromFile(m_temp->path(), nullptr));
    TokenRefresher first(&one), second(&two);
    first.setXeroTokenUrl(QUrl(m_server->baseUrl()));
    second.setXeroTokenUrl(QUrl(m_server->baseUrl()));
    QSignalSpy firstOk(&first, &TokenRefresher::refreshSuccess);
    QSignalSpy secondOk(&second, &TokenRefresher::refreshSuccess);
    QSignalSpy firstFailed(&first, &TokenRefresher::refreshFailed);
    QSignalSpy secondFailed(&second, &TokenRefresher::refreshFailed);

    // Both requests start before the event loop runs, so neither store has seen the other's result
    // when it begins.
    first.refreshTokens(QStringLiteral("Acme"), QStringLiteral("xero"), QString());
    second.refreshTokens(QStringLiteral("Acme"), QStringLiteral("xero"), QString());
    // The wait ends once both refreshers have answered, whether with success or failure; the
    // checks below then require two successes.
    QTRY_COMPARE_WITH_TIMEOUT(firstOk.count() + secondOk.count() + firstFailed.count() + secondFailed.count(), 2,
                              30000);
    QCOMPARE(firstOk.count(), 1);
    QCOMPARE(secondOk.count(), 1);
    QCOMPARE(tokens.grants(), 1);
    QCOMPARE(tokens.refusals(), 0);
    // Both stores hold the newest tokens, so their next requests work.
    for (CredentialStore *store : {&one, &two}) {
        const ServiceCredential set = store->findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero"));
        QCOMPARE(set.refreshToken, tokens.liveRefreshToken());
        QCOMPARE(set.accessToken, tokens.lastAccessToken());
    }
}

void tst_RenewalRace::killedHolderOnThisMachineDelaysNothing()
{
    const int timeoutMs = 1000;
    RotatingTokenService tokens(QStringLiteral("fake-first-refresh"));
    // A silent server keeps the holder's request open, so the holder is killed while it is still
    // mid-renewal.
    m_server->setFallback([](const StandInServer::Request &) { return StandInServer::Reply::silent(); });

    auto holder = startRenewal(QStringLiteral("xero"), timeoutMs);
    QVERIFY(holder->waitForReadyRead(60000));
    QSignalSpy received(m_server.get(), &StandInServer::requestReceived);
    holder->write("go\n");
    // A received request means the holder is already renewing when the clock starts and it is
    // killed.
    QVERIFY(received.wait(60000));
    QElapsedTimer sinceLeaseTaken;
    sinceLeaseTaken.start();
    holder->kill();
    QVERIFY(holder->waitForFinished(10000));

    // The token service only becomes the fallback now, so the killed holder's request was never
    // answered or counted as a grant.
    m_server->setFallback(tokens.handler());
    CredentialStore store;
    QVERIFY(store.loadFromFile(m_temp->path(), nullptr));
    TokenRefresher refresher(&store);
    refresher.setRequestTimeout(timeoutMs);
    refresher.setXeroTokenUrl(QUrl(m_server->baseUrl()));
    QSignalSpy ok(&refresher, &TokenRefresher::refreshSuccess);
    QSignalSpy failed(&refresher, &TokenRefresher::refreshFailed);
    refresher.refreshTokens(QStringLiteral("Acme"), QStringLiteral("xero"), QString());
    QTRY_COMPARE_WITH_TIMEOUT(ok.count() + failed.count(), 1, 60000);
    QCOMPARE(ok.count(), 1);

    // A holder that was a process of this machine and is gone cannot write
    // any more: its lease holds nothing back, and what it sent is in doubt
    // until this renewal's end (here a success) replaces that.
    const qint64 waited = sinceLeaseTaken.elapsed();
    // Finishing in less than the lease's lifetime shows that the dead process's lease was not
    // waited out.
    QVERIFY2(waited < refresher.leaseLifetime(), qPrintable(QString::number(waited)));
    // The single grant belongs to this renewal, and its new refresh token is the one written to
    // the file.
    QCOMPARE(tokens.grants(), 1);
    QCOMPARE(m_temp->storedInFile(QStringLiteral("Acme"), QStringLiteral("xero")).refreshToken,
             tokens.liveRefreshToken());
}

QTEST_GUILESS_MAIN(tst_RenewalRace)
#include "tst_renewalrace.moc"
