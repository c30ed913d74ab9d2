/*
 * Tests StoreThread against a database seeded with one client, Acme, whose xero set holds the
 * refresh token refresh-0. Each data-driven test runs once per engine row; seeded() builds that
 * database through a plain CredentialStore, and SEEDED_OR_SKIP skips the row when no PostgreSQL
 * server is available but fails it on SQLite. Work is queued with call<T>(), which takes renewal
 * leases or finishes renewals against the thread's store, and its answer lambdas record results
 * and the thread they ran on. refreshToken() then reads the outcome back through a separate,
 * freshly loaded store, so the check does not depend on the thread's own connection.
 */
#include "skills/store/credentialstore.h"
#include "skills/store/storethread.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/enginetestdatabase.h"

#include <QTest>
#include <QThread>

#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::StoreThread;

// A batch's leases and ends written on a connection of its own, on a thread of
// its own: in the order asked, answered on the asking thread, and never lost
// to the batch ending first. On SQLite and on PostgreSQL.
class tst_StoreThread : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void callsRunInOrderAndAnswerHere_data() { engines(); }
    void callsRunInOrderAndAnswerHere();
    void writesQueuedBeforeTheEndLand_data() { engines(); }
    void writesQueuedBeforeTheEndLand();
    void aDatabaseThatCannotOpenIsSaid();

private:
    // Adds the engine rows, each carrying the bool postgres column that seeded() and
    // SEEDED_OR_SKIP fetch.
    static void engines() { EngineTestDatabase::addEngineRows(); }
    /*! The database for this row, holding one client with a Xero set. */
    QString seeded();
    /*! The Xero set's refresh token as a fresh load of \a where reads it. */
    static QString refreshToken(const QString &where);
    // Builds an end for Acme/xero under test-holder whose change writes the given token only when
    // the stored client exists, and returns false without touching the profile otherwise.
    static CredentialStore::RenewalEnd storing(const QString &refreshToken);

    // Shared by every row and test; init() resets it so leases and tokens from one row never reach
    // the next.
    EngineTestDatabase m_db;
};

void tst_StoreThread::initTestCase()
{
    m_db.createServerDatabase(QStringLiteral("storethread"));
}

void tst_StoreThread::init()
{
    QVERIFY(m_db.reset());
}

QString tst_StoreThread::seeded()
{
    // The row's postgres flag picks the engine; an empty address from emptyAddress is passed
    // straight through as the signal that nothing was seeded.
    QFETCH(bool, postgres);
    const QString where = m_db.emptyAddress(postgres);
    if (where.isEmpty())
        return QString();
    CredentialStore store;
    QString error;
    skills::ServiceCredential set = testdata::fullCredential(QStringLiteral("acme"));
    // refresh-0 is the baseline that the first lease in callsRunInOrderAndAnswerHere must read
    // back.
    set.refreshToken = QStringLiteral("refresh-0");
    // Any load or write failure is logged and turned into an empty string, which SEEDED_OR_SKIP
    // turns into a skip on PostgreSQL or a failure on SQLite.
    if (!store.loadFromFile(where, &error)
        || !store.addOrUpdateClient({QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}}, &error)) {
        qWarning("%s", qPrintable(error));
        return QString();
    }
    return where;
}

QString tst_StoreThread::refreshToken(const QString &where)
{
    CredentialStore store;
    QString error;
    // Returns the error text in place of a token, so a failed load shows its reason in the
    // comparison that uses the result.
    if (!store.loadFromFile(where, &error))
        return error;
    const ClientProfile *client = store.findClient(QStringLiteral("Acme"));
    // A missing client yields an empty string rather than a crash.
    return client ? client->services.value(QStringLiteral("xero")).refreshToken : QString();
}

CredentialStore::RenewalEnd tst_StoreThread::storing(const QString &refreshToken)
{
    CredentialStore::RenewalEnd end;
    end.client = QStringLiteral("Acme");
    end.service = QStringLiteral("xero");
    end.holder = QStringLiteral("test-holder");
    end.change = [refreshToken](ClientProfile &stored, bool exists, QString *) {
        if (exists)
            stored.services[QStringLiteral("xero")].refreshToken = refreshToken;
        return exists;
    };
    return end;
}

// Declares the named QString in the caller's scope, so the rest of the test can use it after the
// macro.
#define SEEDED_OR_SKIP(where)                                                                                          \
    const QString where = seeded();                                                                                    \
    if (where.isEmpty()) {                                                                                             \
        QFETCH(bool, postgres);                                                                                        \
        if (postgres)                                                                                                  \
            QSKIP(qPrintable(m_db.noServer()));                                                                        \
        QFAIL("the database could not be seeded");                                                                     \
    }

void tst_StoreThread::callsRunInOrderAndAnswerHere()
{
    SEEDED_OR_SKIP(where);
    StoreThread thread;
    QString error;
    QVERIFY2(thread.open(where, &error), qPrintable(error));

    QStringList heard;
    QList<QThread *> answeredOn;
    const QList<QPair<QString, QString>> sets{{QStringLiteral("Acme"), QStringLiteral("xero")}};
    // The first queued call: it takes the lease for Acme/xero and hands back the leased profile,
    // whose token should still be refresh-0.
    thread.call<QList<CredentialStore::TakenLease>>(
        [sets](CredentialStore &store) { return store.takeRenewalLeases(sets, QStringLiteral("test-holder"), 60000); },
        this,
        [&](const QList<CredentialStore::TakenLease> &leases) {
            answeredOn << QThread::currentThread();
            // value(0) gives a default lease when the list is empty, so an empty list also reads
            // as not taken.
            heard << (leases.value(0).state == CredentialStore::LeaseState::Taken
                          ? leases.value(0).current.services.value(QStringLiteral("xero")).refreshToken
                          : QStringLiteral("lease not taken"));
        });
    // Queued behind the lease, so it finds the lease held by the same holder;
    // the second takes it again first, as the next renewal would.
    for (const QString &token : {QStringLiteral("refresh-1"), QStringLiteral("refresh-2")}) {
        thread.call<QList<CredentialStore::EndResult>>(
            [token, sets](CredentialStore &store) {
                if (token == QLatin1String("refresh-2"))
                    store.takeRenewalLeases(sets, QStringLiteral("test-holder"), 60000);
                return store.finishRenewals({storing(token)});
            },
            this,
            [&, token](const QList<CredentialStore::EndResult> &results) {
                answeredOn << QThread::currentThread();
                // A failed end puts its error text in heard, so the list comparison below shows
                // why it failed.
                heard << (results.value(0).written ? token : results.value(0).error);
            });
    }
    // Spins the event loop until all three queued answers have arrived.
    QTRY_COMPARE(heard.size(), 3);
    QCOMPARE(heard,
             (QStringList{QStringLiteral("refresh-0"), QStringLiteral("refresh-1"), QStringLiteral("refresh-2")}));
    // Every answer must run on the test's own thread, not on the store thread.
    QCOMPARE(answeredOn, QList<QThread *>(3, QThread::currentThread()));
    QCOMPARE(refreshToken(where), QStringLiteral("refresh-2"));

    // The ends gave the lease back: another holder takes it at once.
    CredentialStore other;
    // A second connection, separate from the thread's, so it sees only what was committed.
    QVERIFY2(other.openWithoutClients(where, &error), qPrintable(error));
    ClientProfile current;
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("other"), 60000,
                                    &current, &error),
             CredentialStore::LeaseState::Taken);
}

void tst_StoreThread::writesQueuedBeforeTheEndLand()
{
    SEEDED_OR_SKIP(where);
    // Declared outside the block so it can be checked after the thread is destroyed.
    bool answered = false;
    {
        StoreThread thread;
        QString error;
        QVERIFY2(thread.open(where, &error), qPrintable(error));
        // Queued on a thread that is destroyed at the end of the block, before any event is
        // processed.
        thread.call<QList<CredentialStore::EndResult>>(
            [](CredentialStore &store) {
                store.takeRenewalLeases({{QStringLiteral("Acme"), QStringLiteral("xero")}},
                                        QStringLiteral("test-holder"), 60000);
                return store.finishRenewals({storing(QStringLiteral("refresh-late"))});
            },
            this, [&answered](const QList<CredentialStore::EndResult> &) { answered = true; });
        // Gone before the event loop ran once.
    }
    // Delivers any answer that was still pending; none may come, yet the write itself must have
    // landed.
    QCoreApplication::processEvents();
    QVERIFY(!answered);
    QCOMPARE(refreshToken(where), QStringLiteral("refresh-late"));
}

void tst_StoreThread::aDatabaseThatCannotOpenIsSaid()
{
    StoreThread thread;
    QString error;
    // A directory cannot be a database file.
    QVERIFY(!thread.open(m_db.directory(), &error));
    QVERIFY(!error.isEmpty());
}

QTEST_GUILESS_MAIN(tst_StoreThread)
#include "tst_storethread.moc"
