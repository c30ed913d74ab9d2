/*
 * Drives RenewalRun against a TemporaryStore and a StandInServer answering at the Xero token URL,
 * and checks what each report could see. seed writes the clients to the store and returns the sets
 * as a run would choose them. run builds the RenewalRun with a factory whose TokenRefreshers point
 * at the server and count queued ends, then waits for the run's single finished signal. Each
 * setFinished report rereads the file, so the tests can show that the new tokens and the outcome
 * were written before the set was reported. init's fallback rotates tokens, answers with an
 * optional delay, and tracks how many requests were in flight at once.
 */
#include "skills/renewal/renewalrun.h"
#include "skills/renewal/tokenrefresher.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/standinserver.h"
#include "tests/support/temporarystore.h"

#include <QHash>
#include <QSignalSpy>
#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

using skills::CredentialStore;
using skills::RenewalCause;
using skills::RenewalRun;
using skills::ServiceCredential;
using skills::TokenRefresher;
using testdata::fullCredential;

namespace {

const QString kService = QStringLiteral("xero");

QString clientName(int index)
{
    // Zero-padded to two digits: clientName(3) gives "Client 03".
    return QStringLiteral("Client %1").arg(index, 2, 10, QLatin1Char('0'));
}

// What the stand-in grants for a refresh token.
QString renewedAccess(const QString &refreshToken)
{
    // The expected access token follows from the seeded refresh token alone: a refresh token "r"
    // gives "renewed-r".
    return QStringLiteral("renewed-") + refreshToken;
}

// One setFinished(), and what the file held when it came.
struct Finished
{
    QString client;
    // Placeholder values only; every report overwrites all of them.
    RenewalRun::Result result = RenewalRun::Result::Failed;
    RenewalCause cause = RenewalCause::Renewed;
    QString accessTokenInFile;
    // Left empty when the file has no record for this client and service.
    std::optional<RenewalCause> recordedCause;
};

} // namespace

class tst_RenewalRun : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();

    void eachSetRenewedAndReportedOnce_data();
    void eachSetRenewedAndReportedOnce();
    void setRenewedSinceChosenIsLeftAlone();
    void failureEndsOnlyItsSet();
    void emptyRunFinishesAtOnce();

private:
    /*! Seeds \a count clients with a Xero set each; the sets as a run chooses them. */
    QList<RenewalRun::Set> seed(int count);
    /*! Runs \a sets, \a jobs at a time, to its end; what each report saw goes to m_finished. */
    void run(const QList<RenewalRun::Set> &sets, int jobs);
    /*! The requests that carried \a refreshToken. */
    int requestsWith(const QString &refreshToken) const;

    std::unique_ptr<TemporaryStore> m_temp;
    std::unique_ptr<StandInServer> m_server;
    // A reply stored here replaces the default 200 for requests carrying that refresh token.
    QHash<QString, StandInServer::Reply> m_refusals; // by refresh token
    // Applied to every reply, refusals included.
    int m_answerDelayMs = 0;
    int m_endsQueued = 0;
    // The highest number of requests seen while their ends were not yet queued, compared against
    // the run's jobs.
    int m_mostInFlight = 0;
    int m_finishedSignals = 0;
    QList<Finished> m_finished;
};

void tst_RenewalRun::initTestCase()
{
    // The stored sets' own app credentials, not the environment's.
    qunsetenv("XERO_CLIENT_ID");
    qunsetenv("XERO_CLIENT_SECRET");
}

void tst_RenewalRun::init()
{
    m_temp = std::make_unique<TemporaryStore>();
    QVERIFY2(m_temp->isOpen(), qPrintable(m_temp->error()));
    m_server = std::make_unique<StandInServer>();
    QVERIFY(m_server->start());
    m_refusals.clear();
    m_answerDelayMs = 0;
    m_endsQueued = 0;
    m_mostInFlight = 0;
    m_finishedSignals = 0;
    m_finished.clear();
    // Rotates as Xero does: each refresh token gets tokens of its own.
    m_server->setFallback([this](const StandInServer::Request &request) {
        // Requests answered are those whose end was queued.
        m_mostInFlight = std::max(m_mostInFlight, m_server->requestCount() - m_endsQueued);
        const QString refreshToken = request.formValue("refresh_token");
        // By default a refresh token "abc" gets the access token "renewed-abc", the refresh token
        // "next-abc" and an expiry of 1800 seconds.
        StandInServer::Reply reply = m_refusals.value(
            refreshToken,
            StandInServer::Reply::json(200,
                                       {{QStringLiteral("access_token"), renewedAccess(refreshToken)},
                                        {QStringLiteral("refresh_token"), QStringLiteral("next-") + refreshToken},
                                        {QStringLiteral("expires_in"), 1800}}));
        reply.delayMs = m_answerDelayMs;
        return reply;
    });
}

void tst_RenewalRun::cleanup()
{
    m_server.reset();
    m_temp.reset();
}

QList<RenewalRun::Set> tst_RenewalRun::seed(int count)
{
    QList<RenewalRun::Set> sets;
    for (int index = 0; index < count; ++index) {
        const ServiceCredential set = fullCredential(clientName(index));
        m_temp->seed(clientName(index), {{kService, set}});
        // Each set carries the tokens it held when chosen, which lets the run notice a set changed
        // in the file after that point.
        sets.append({clientName(index), kService, set.accessToken, set.refreshToken});
    }
    return sets;
}

void tst_RenewalRun::run(const QList<RenewalRun::Set> &sets, int jobs)
{
    const QString tokenUrl = m_server->baseUrl() + QStringLiteral("/connect/token");
    RenewalRun run(
        m_temp->store(),
        [this, tokenUrl](QObject *parent) {
            // Every refresher the run asks for points at the test server and counts its queued
            // ends in m_endsQueued.
            auto *refresher = new TokenRefresher(m_temp->store(), parent);
            refresher->setXeroTokenUrl(QUrl(tokenUrl));
            connect(refresher, &TokenRefresher::endQueued, this, [this] { ++m_endsQueued; });
            return refresher;
        },
        QString());
    connect(&run, &RenewalRun::setFinished, this,
            [this](const QString &client, const QString &service, RenewalRun::Result result, RenewalCause cause,
                   const QString &) {
                QCOMPARE(service, kService);
                // Read when the signal arrives, so this shows what the file held at the moment of
                // the report.
                Finished finished{client, result, cause, m_temp->storedInFile(client, service).accessToken, {}};
                // A separate store that loads the file from disk, so the records come from what
                // was written and not from the run's own store.
                CredentialStore reader;
                reader.setWatchInterval(0);
                QString error;
                QVERIFY2(reader.loadFromFile(m_temp->path(), &error), qPrintable(error));
                for (const CredentialStore::RenewalRecord &record : reader.lastRenewals(&error)) {
                    if (record.client == client && record.service == service)
                        finished.recordedCause = record.cause;
                }
                m_finished.append(finished);
            });
    connect(&run, &RenewalRun::finished, this, [this, &run] {
        ++m_finishedSignals;
        // When finished arrives, every setFinished report has already come, because done() must
        // equal the number collected.
        QCOMPARE(run.done(), int(m_finished.size()));
    });
    run.start(sets, jobs);
    // Spins the event loop until the run ends, failing after 20 seconds.
    QTRY_VERIFY_WITH_TIMEOUT(run.isFinished(), 20000);
    QCOMPARE(m_finishedSignals, 1);
    QCOMPARE(run.total(), int(sets.size()));
}

int tst_RenewalRun::requestsWith(const QString &refreshToken) const
{
    int count = 0;
    for (const StandInServer::Request &request : m_server->requests())
        count += request.formValue("refresh_token") == refreshToken ? 1 : 0;
    return count;
}

void tst_RenewalRun::eachSetRenewedAndReportedOnce_data()
{
    QTest::addColumn<int>("sets");
    QTest::addColumn<int>("jobs");
    QTest::addColumn<int>("delayMs");
    QTest::addRow("one set") << 1 << 1 << 0;
    QTest::addRow("one at a time") << 5 << 1 << 0;
    // More sets than one lease group, answers slow enough to overlap.
    QTest::addRow("three at a time") << 20 << 3 << 100;
    QTest::addRow("more jobs than sets") << 3 << 8 << 100;
}

void tst_RenewalRun::eachSetRenewedAndReportedOnce()
{
    QFETCH(int, sets);
    QFETCH(int, jobs);
    QFETCH(int, delayMs);
    const QList<RenewalRun::Set> chosen = seed(sets);
    m_answerDelayMs = delayMs;
    run(chosen, jobs);

    // One request per set: no set is retried or renewed twice.
    QCOMPARE(m_server->requestCount(), sets);
    QSet<QString> reported;
    for (const Finished &finished : std::as_const(m_finished)) {
        QVERIFY2(!reported.contains(finished.client), qPrintable(finished.client));
        reported.insert(finished.client);
        QCOMPARE(int(finished.result), int(RenewalRun::Result::Renewed));
        // Reported only once its new tokens and its outcome were in the file.
        const ServiceCredential before = fullCredential(finished.client);
        QCOMPARE(finished.accessTokenInFile, renewedAccess(before.refreshToken));
        QVERIFY(finished.recordedCause == RenewalCause::Renewed);
    }
    QCOMPARE(reported.size(), sets);
    for (const RenewalRun::Set &set : chosen) {
        QCOMPARE(requestsWith(set.refreshToken), 1);
        // The rotated refresh token "next-…" was stored in place of the old one.
        QCOMPARE(m_temp->storedInFile(set.client, kService).refreshToken, QStringLiteral("next-") + set.refreshToken);
    }
    QVERIFY2(m_mostInFlight <= jobs, qPrintable(QString::number(m_mostInFlight)));
    // With delayed answers, at least two requests must have been waiting at once.
    if (delayMs > 0)
        QVERIFY2(m_mostInFlight > 1, "the jobs never overlapped");
    // Every lease taken during the run was given back.
    QCOMPARE(m_temp->store()->heldLeases(nullptr).size(), 0);
}

void tst_RenewalRun::setRenewedSinceChosenIsLeftAlone()
{
    const QList<RenewalRun::Set> chosen = seed(3);
    // Another program renews the middle set after the run chose it.
    ServiceCredential elsewhere = fullCredential(clientName(1));
    elsewhere.accessToken = QStringLiteral("fake-access-from-elsewhere");
    elsewhere.refreshToken = QStringLiteral("fake-refresh-from-elsewhere");
    // Writes straight to the file after seed chose the sets, so the chosen tokens for client 01
    // are now stale.
    TemporaryStore::seedFile(m_temp->path(), {skills::ClientProfile{clientName(1), {{kService, elsewhere}}}});
    run(chosen, 2);

    QCOMPARE(m_finished.size(), 3);
    for (const Finished &finished : std::as_const(m_finished)) {
        const bool renewedElsewhere = finished.client == clientName(1);
        QCOMPARE(int(finished.result),
                 int(renewedElsewhere ? RenewalRun::Result::RenewedElsewhere : RenewalRun::Result::Renewed));
    }
    // Neither the old refresh token nor the new one was spent.
    QCOMPARE(m_server->requestCount(), 2);
    QCOMPARE(requestsWith(elsewhere.refreshToken), 0);
    QCOMPARE(m_temp->storedInFile(clientName(1), kService), elsewhere);
}

void tst_RenewalRun::failureEndsOnlyItsSet()
{
    const QList<RenewalRun::Set> chosen = seed(4);
    // A 400 invalid_grant must end as NeedsReconnect, and a 503 as Temporary.
    m_refusals.insert(chosen.at(1).refreshToken,
                      StandInServer::Reply::json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}}));
    m_refusals.insert(chosen.at(2).refreshToken, StandInServer::Reply::raw(503, "busy"));
    run(chosen, 2);

    QCOMPARE(m_finished.size(), 4);
    QHash<QString, RenewalCause> causes;
    for (const Finished &finished : std::as_const(m_finished)) {
        const bool failed = finished.client == clientName(1) || finished.client == clientName(2);
        QCOMPARE(int(finished.result), int(failed ? RenewalRun::Result::Failed : RenewalRun::Result::Renewed));
        // A failure is reported once its outcome is recorded, as a success is.
        QVERIFY(finished.recordedCause.has_value());
        QCOMPARE(int(*finished.recordedCause), int(finished.cause));
        causes.insert(finished.client, finished.cause);
    }
    QCOMPARE(int(causes.value(clientName(1))), int(RenewalCause::NeedsReconnect));
    QCOMPARE(int(causes.value(clientName(2))), int(RenewalCause::Temporary));
    // A failed set keeps the credential it was seeded with.
    QCOMPARE(m_temp->storedInFile(clientName(1), kService), fullCredential(clientName(1)));
    QCOMPARE(m_temp->storedInFile(clientName(2), kService), fullCredential(clientName(2)));
    for (const int index : {0, 3})
        QCOMPARE(m_temp->storedInFile(clientName(index), kService).accessToken,
                 renewedAccess(chosen.at(index).refreshToken));
    // Four requests: the two failures are not retried within the run.
    QCOMPARE(m_server->requestCount(), 4);
    QCOMPARE(m_temp->store()->heldLeases(nullptr).size(), 0);
}

void tst_RenewalRun::emptyRunFinishesAtOnce()
{
    RenewalRun run(
        m_temp->store(), [this](QObject *parent) { return new TokenRefresher(m_temp->store(), parent); }, QString());
    QSignalSpy finished(&run, &RenewalRun::finished);
    run.start({}, 4);
    // finished has already fired by the time start() returns, before any event loop has run.
    QCOMPARE(finished.count(), 1);
    QVERIFY(run.isFinished());
}

QTEST_GUILESS_MAIN(tst_RenewalRun)
#include "tst_renewalrun.moc"
