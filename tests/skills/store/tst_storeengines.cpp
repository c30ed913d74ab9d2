/*
 * Runs the same credential store checks against a SQLite file and a PostgreSQL database, with most
 * tests getting one data row per engine from the shared test database helper. Each test starts
 * from a database emptied in init, opens a CredentialStore on an empty address, writes through the
 * store's API or raw SQL, and compares what the store holds in memory with what a second store
 * reads from the same address. Several tests open an extra store or a raw QSqlDatabase session to
 * act as another operator's connection that holds locks or leases, so the order of opening,
 * writing and reloading matters. Tests that find no address skip with the helper's message.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/enginetestdatabase.h"
#include "tooling/connectiontestwidget.h"

#include "skills/store/storeaddress.h"
#include "skills/store/tokenownership.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QSqlError>
#include <QSysInfo>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <functional>
#include <memory>
#include <optional>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

// The store means the same on both engines: a SQLite file and a PostgreSQL
// database. Every test runs once on each.
class tst_StoreEngines : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void orderAndCaseSensitiveKeys_data() { engines(); }
    void orderAndCaseSensitiveKeys();
    void writesKeepTheirMeaning_data() { engines(); }
    void writesKeepTheirMeaning();
    void oldSevenColumnTableIsUpgraded_data() { engines(); }
    void oldSevenColumnTableIsUpgraded();
    void failedWriteLeavesNothing_data() { engines(); }
    void failedWriteLeavesNothing();
    void apiKeySlotAndLease_data() { engines(); }
    void apiKeySlotAndLease();
    void anotherConnectionsWriteArrives_data() { engines(); }
    void anotherConnectionsWriteArrives();
    void aWindowShowsAnotherConnectionsWrite_data() { engines(); }
    void aWindowShowsAnotherConnectionsWrite();
    void renewalRecordsFollowTheTokens_data() { engines(); }
    void renewalRecordsFollowTheTokens();
    void oldRenewalLogIsUpgraded_data() { engines(); }
    void oldRenewalLogIsUpgraded();
    void tokensGoneWithTheirAppNeedAReconnect_data() { engines(); }
    void tokensGoneWithTheirAppNeedAReconnect();
    // Neither of these two takes engine rows: one fails to reach a fixed local PostgreSQL address,
    // the other uses the server address from the environment.
    void unreachableServerIsReported();
    void serverWordsKeepTheirCharacters();

    // These data slots build their own rows instead of calling engines(): the lock test runs on
    // PostgreSQL only and has hold and write columns, and the lease test adds lease and expected
    // columns beside postgres.
    void lockedClientFailsInTimeNamingIt_data();
    void lockedClientFailsInTimeNamingIt();
    void leaseThatCannotBeValidDoesNotBlock_data();
    void leaseThatCannotBeValidDoesNotBlock();
    void heldLeasesNameTheirHolder_data() { engines(); }
    void heldLeasesNameTheirHolder();
    void groupedLeasesAndEndsKeepTheirMeaning_data() { engines(); }
    void groupedLeasesAndEndsKeepTheirMeaning();
    // Has no data rows and uses the short lock wait address, so it runs on PostgreSQL only and
    // skips when there is no server.
    void aLockedClientFailsAloneInAGroup();

private:
    // Adds the per-engine rows with the postgres column that address() and several tests fetch.
    static void engines() { EngineTestDatabase::addEngineRows(); }
    /*! An empty PostgreSQL test database's address with a short lock wait;
     *  empty when there is no server. */
    QString shortLockWaitAddress();
    /*! The store's address for the current engine, on an empty database. */
    QString address();
    /*! Raw SQL on the current engine's database, as another tool would write it. */
    bool raw(const QString &statement) { return m_db.raw(statement); }

    // Owns both engines' test databases; it is reset before each test.
    EngineTestDatabase m_db;
};

void tst_StoreEngines::initTestCase()
{
    // Creates the PostgreSQL test database once for the whole run under this name, before any test
    // slot runs.
    m_db.createServerDatabase(QStringLiteral("storeengines"));
}

void tst_StoreEngines::init()
{
    // Each test starts on an empty database, so tables, rows and leases left by the previous test
    // cannot change its result.
    QVERIFY(m_db.reset());
}

QString tst_StoreEngines::address()
{
    // Only valid inside a test whose data rows include the postgres column; QFETCH fails the test
    // otherwise.
    QFETCH(bool, postgres);
    return m_db.emptyAddress(postgres);
}

// Declares where and the named store in the caller's scope, so the test body can open more stores
// on the same database. It skips when the engine has no address and fails the test with the open
// error when loading fails. The inner braces keep openError out of the test's scope.
#define OPEN_OR_SKIP(store)                                                                                            \
    const QString where = address();                                                                                   \
    if (where.isEmpty())                                                                                               \
        QSKIP(qPrintable(m_db.noServer()));                                                                            \
    CredentialStore store;                                                                                             \
    {                                                                                                                  \
        QString openError;                                                                                             \
        QVERIFY2(store.loadFromFile(where, &openError), qPrintable(openError));                                        \
    }

void tst_StoreEngines::orderAndCaseSensitiveKeys()
{
    OPEN_OR_SKIP(store);
    QString error;
    // Inserts in neither sorted nor case-grouped order, with two names that differ only in case,
    // so the check below shows the store sorts by code unit rather than keeping insertion order or
    // folding case.
    for (const char *name : {"Zeta", "acme", "Beta", "Acme"})
        QVERIFY2(store.mergeServices(QString::fromLatin1(name),
                                     {{QStringLiteral("xero"), testdata::credential(QString::fromLatin1(name))}},
                                     &error),
                 qPrintable(error));
    // Adds a second service key under the capitalised client that differs from the first key only
    // in case; both must survive as separate keys.
    QVERIFY2(store.mergeServices(QStringLiteral("Acme"),
                                 {{QStringLiteral("Xero"), testdata::credential(QStringLiteral("capital"))}}, &error),
             qPrintable(error));

    // Code-unit order, and keys that differ only in letter case stay apart.
    const QStringList expected{QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Zeta"),
                               QStringLiteral("acme")};
    // Uppercase letters come before lowercase in code-unit order, so the lowercase name comes
    // last, even after the name starting with Z.
    QCOMPARE(testdata::clientNames(store.clients()), expected);
    QCOMPARE(store.findClient(QStringLiteral("Acme"), Qt::CaseSensitive)->services.keys(),
             (QStringList{QStringLiteral("Xero"), QStringLiteral("xero")}));
    // A second store reading the same address must rebuild exactly the list the writing store
    // holds in memory, order included.
    CredentialStore fresh;
    QVERIFY(fresh.loadFromFile(where, &error));
    QCOMPARE(fresh.clients(), store.clients());

    // The health report's read gives the same sets in the same order, with
    // only the tokens' presence, and reads no client into the store.
    ServiceCredential noAccess = testdata::credential(QStringLiteral("no-access"));
    // This set has a refresh token and an expiry but no access token; the next has only an access
    // token, so each presence flag is seen false once.
    noAccess.refreshToken = QStringLiteral("fake-refresh");
    noAccess.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    ServiceCredential noRefresh = testdata::credential(QStringLiteral("no-refresh"));
    noRefresh.accessToken = QStringLiteral("fake-access");
    QVERIFY2(store.mergeServices(QStringLiteral("Beta"),
                                 {{QStringLiteral("deputy"), noAccess}, {QStringLiteral("qbo"), noRefresh}}, &error),
             qPrintable(error));
    CredentialStore report;
    // openWithoutClients leaves the client list empty, so setSummaries must get its rows from the
    // database, not from memory.
    QVERIFY2(report.openWithoutClients(where, &error), qPrintable(error));
    QVERIFY(report.clients().isEmpty());
    QStringList expectedSets, summarised;
    // Builds the expected lines from the full store in its own client and service order, so the
    // comparison also checks the summaries' order.
    for (const ClientProfile &client : store.clients()) {
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it)
            expectedSets << QStringLiteral("%1/%2 %3 %4 access=%5 refresh=%6")
                                .arg(client.name, it.key(), it->clientId, it->expiresAt)
                                .arg(!it->accessToken.isEmpty())
                                .arg(!it->refreshToken.isEmpty());
    }
    // The presence flags print as 1 or 0, matching the literal lines checked below.
    for (const CredentialStore::SetSummary &set : report.setSummaries(&error))
        summarised << QStringLiteral("%1/%2 %3 %4 access=%5 refresh=%6")
                          .arg(set.client, set.service, set.clientId, set.expiresAt)
                          .arg(set.hasAccessToken)
                          .arg(set.hasRefreshToken);
    // setSummaries reports failure only through error, so an empty error is what shows the read
    // succeeded.
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(summarised, expectedSets);
    QVERIFY(summarised.contains(QStringLiteral("Beta/deputy no-access 2031-01-02T03:04:05Z access=0 refresh=1")));
    // The empty expiry leaves two spaces between the client ID and the presence flags.
    QVERIFY(summarised.contains(QStringLiteral("Beta/qbo no-refresh  access=1 refresh=0")));
}

void tst_StoreEngines::writesKeepTheirMeaning()
{
    OPEN_OR_SKIP(store);
    QString error;
    ServiceCredential withEmpty = testdata::fullCredential(QStringLiteral("x"));
    withEmpty.scope = QString();
    // One field is a null string and another an empty one; the read-back comparison below must
    // still match what was written.
    withEmpty.region = QStringLiteral("");
    // The client name is padded with spaces, yet the later lookups by the unpadded name find it,
    // so the padding does not stay part of the stored key.
    QVERIFY(store.addOrUpdateClient(
        ClientProfile{QStringLiteral("  Acme  "),
                      {{QStringLiteral("xero"), withEmpty},
                       {QStringLiteral("deputy"), testdata::fullCredential(QStringLiteral("d"))}}},
        &error));
    // Merge keeps the other set; replace-exactly drops it.
    QVERIFY(store.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("qbo"), testdata::fullCredential(QStringLiteral("q"))}}, &error));
    // servicesForClient returns the keys sorted: the two first written and the merged one, in
    // code-unit order.
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")),
             (QStringList{QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")}));
    QCOMPARE(store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")), withEmpty);
    // addOrUpdateClient with a single set replaces the whole service map, so the other two sets
    // are deleted from the database.
    QVERIFY(
        store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("xero"), withEmpty}}}, &error));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});

    // A NULL written by another tool reads as empty.
    QVERIFY(raw(QStringLiteral("UPDATE credentials SET client_id = NULL WHERE client_name = 'Acme'")));
    // reload rereads the database and picks up the raw update made behind the store's back;
    // without it the in-memory set would still hold the old ID.
    QVERIFY(store.reload(&error));
    QCOMPARE(store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")).clientId, QString());

    // Removal matches exactly; no match is false without a message.
    error.clear();
    // The lowercase name differs only in case, so no row matches; error was cleared just before,
    // so an empty error here proves the call set no message.
    QVERIFY(!store.removeClient(QStringLiteral("acme"), &error));
    QVERIFY(error.isEmpty());
    QVERIFY(store.removeClient(QStringLiteral("Acme"), &error));
    QVERIFY(store.clients().isEmpty());
}

void tst_StoreEngines::oldSevenColumnTableIsUpgraded()
{
    // Opens by hand rather than with OPEN_OR_SKIP because the old table must exist before the
    // store first opens the database; opening first would create the current table.
    const QString where = address();
    if (where.isEmpty())
        QSKIP(qPrintable(m_db.noServer()));
    // Seven columns and no access token column, so the store has to add what is missing when it
    // loads.
    QVERIFY(raw(QStringLiteral("CREATE TABLE credentials ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                               "client_id TEXT, client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
                               "PRIMARY KEY(client_name, service_name))")));
    QVERIFY(raw(
        QStringLiteral("INSERT INTO credentials VALUES ('Acme', 'xero', 'id', 'fake-secret', 'rt', 'eu', 'sandbox')")));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    const ServiceCredential set = store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero"));
    QCOMPARE(set.environment, QStringLiteral("sandbox"));
    // The access token the old table had no column for reads as empty for the existing row.
    QVERIFY(set.accessToken.isEmpty());
    // A write after the upgrade checks that the upgraded table takes new rows.
    QVERIFY(store.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("qbo"), testdata::fullCredential(QStringLiteral("q"))}}, &error));
    // Opening again changes nothing.
    CredentialStore again;
    // A second load on an already upgraded table must neither fail nor alter the rows.
    QVERIFY2(again.loadFromFile(where, &error), qPrintable(error));
    QCOMPARE(again.clients(), store.clients());
}

void tst_StoreEngines::failedWriteLeavesNothing()
{
    OPEN_OR_SKIP(store);
    QString error;
    QVERIFY(store.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("xero"), testdata::credential(QStringLiteral("kept"))}}, &error));
    // Each engine gets its own way to refuse a row with the rejected service key: a CHECK
    // constraint added to the PostgreSQL table, and a trigger raising an abort in SQLite.
    QFETCH(bool, postgres);
    QVERIFY(raw(postgres
                    ? QStringLiteral("ALTER TABLE credentials ADD CONSTRAINT refuse_bad CHECK (service_name <> 'bad')")
                    : QStringLiteral("CREATE TRIGGER refuse_bad BEFORE INSERT ON credentials WHEN "
                                     "NEW.service_name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    const QList<ClientProfile> before = store.clients();
    // The refused set is listed with a valid one in the same write, so the valid one must roll
    // back with it.
    QVERIFY(
        !store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"),
                                               {{QStringLiteral("bad"), testdata::credential(QStringLiteral("b"))},
                                                {QStringLiteral("qbo"), testdata::credential(QStringLiteral("q"))}}},
                                 &error));
    // The error names the service that failed, followed by the database's own message.
    QVERIFY2(error.startsWith(QStringLiteral("Failed to store bad credentials: ")), qPrintable(error));
    // Both the in-memory list and a fresh read equal the state before the call, so neither the
    // store's list nor the database kept the accepted set.
    QCOMPARE(store.clients(), before);
    CredentialStore fresh;
    QVERIFY(fresh.loadFromFile(where, &error));
    QCOMPARE(fresh.clients(), before);
}

void tst_StoreEngines::apiKeySlotAndLease()
{
    OPEN_OR_SKIP(store);
    QString error;
    // A key without the store's prefix is refused.
    QVERIFY(!store.setAPIKey(QStringLiteral("xx_fake"), &error));
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake-key"), &error));
    // A second set overwrites the first; the slot holds one key.
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake-newer"), &error));
    QVERIFY(store.getAPIKey(&error) == CredentialStore::apiKeyPrefix() + QStringLiteral("fake-newer"));
    QVERIFY(store.clearAPIKey(&error));
    QVERIFY(store.getAPIKey(&error).isEmpty());

    QVERIFY(store.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("xero"), testdata::credential(QStringLiteral("x"))}}, &error));
    // A second store on the same address acts as another renewer competing for the same lease.
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    ClientProfile current;
    // Taking the lease also fills current with the client's profile as stored, so the holder works
    // from the stored tokens.
    QCOMPARE(store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), 60000,
                                    &current, &error),
             CredentialStore::LeaseState::Taken);
    QCOMPARE(current.services.keys(), QStringList{QStringLiteral("xero")});
    // A different holder is refused while the 60-second lease is live.
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("two"), 60000,
                                    &current, &error),
             CredentialStore::LeaseState::Busy);
    QVERIFY(store.releaseRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), &error));
    // After release the other holder can take it, here with a 1 ms lifetime so it lapses almost at
    // once; the retried take below then succeeds for the first holder without any release.
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("two"), 1, &current,
                                    &error),
             CredentialStore::LeaseState::Taken);
    // A lease whose holder went away lapses.
    QTRY_COMPARE(store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), 60000,
                                        &current, &error),
                 CredentialStore::LeaseState::Taken);
}

void tst_StoreEngines::anotherConnectionsWriteArrives()
{
    OPEN_OR_SKIP(store);
    QString error;
    // The spies are attached before the other connection writes, so no notification from that
    // write is missed.
    QSignalSpy reloaded(&store, &CredentialStore::reloaded);
    QSignalSpy changed(&store, &CredentialStore::clientsChanged);
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    // Written through a separate store; the first store never calls reload, so the new client can
    // only reach it through the store's own change detection.
    QVERIFY(other.mergeServices(QStringLiteral("Elsewhere"),
                                {{QStringLiteral("xero"), testdata::credential(QStringLiteral("e"))}}, &error));
    // Polls for up to one second for the first store to see the other connection's client.
    QTRY_COMPARE_WITH_TIMEOUT(testdata::clientNames(store.clients()), QStringList{QStringLiteral("Elsewhere")}, 1000);

    // Bookkeeping alone (a renewal lease) is no change of the clients.
    QTRY_VERIFY(changed.count() >= 1);
    // Sums both signals, since a rise in either would show the store treated the lease as a
    // change.
    const int seen = changed.count() + reloaded.count();
    ClientProfile current;
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Elsewhere"), QStringLiteral("xero"), QStringLiteral("h"), 60000,
                                    &current, &error),
             CredentialStore::LeaseState::Taken);
    // Waits 600 ms for a clientsChanged that must not come, then checks that the reloaded count
    // did not move either.
    QVERIFY(!changed.wait(600));
    QCOMPARE(changed.count() + reloaded.count(), seen);
}

void tst_StoreEngines::aWindowShowsAnotherConnectionsWrite()
{
    OPEN_OR_SKIP(store);
    QString error;
    QVERIFY(store.mergeServices(QStringLiteral("Beta"),
                                {{QStringLiteral("xero"), testdata::credential(QStringLiteral("b"))}}, &error));
    // The panel reads the clients of the store it is given; only one client exists so far.
    tooling::ConnectionTestWidget panel(QStringLiteral("Deputy"), &store);
    // Found by object name, so renaming the combo box in the widget breaks this lookup.
    auto *clients = panel.findChild<QComboBox *>(QStringLiteral("clientList"));
    QVERIFY(clients);
    QCOMPARE(clients->count(), 1);

    // Another operator's machine: its own connection.
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    QVERIFY(other.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("deputy"), testdata::credential(QStringLiteral("a"))}}, &error));
    // The panel must list the other connection's client within a second, without any call on the
    // panel or the store.
    QTRY_COMPARE_WITH_TIMEOUT(clients->count(), 2, 1000);
    // The selection stays on the client chosen before the refresh, although the new client sorts
    // ahead of it.
    QCOMPARE(clients->currentText(), QStringLiteral("Beta"));
}

namespace {

// Finds the renewal record for one service of the client these tests use, passing no error string;
// a missing record gives nullopt so callers can test for presence.
std::optional<CredentialStore::RenewalRecord> lastRenewal(const CredentialStore &store, const QString &service)
{
    for (const CredentialStore::RenewalRecord &record : store.lastRenewals(nullptr)) {
        if (record.client == QLatin1String("Acme") && record.service == service)
            return record;
    }
    return std::nullopt;
}

} // namespace

// A set's failing lasts from its first failed renewal until new tokens are
// stored, whoever stores them; a live check ends only a temporary failure.
void tst_StoreEngines::renewalRecordsFollowTheTokens()
{
    OPEN_OR_SKIP(store);
    QString error;
    const ServiceCredential set = testdata::fullCredential(QStringLiteral("r"));
    QVERIFY2(store.addOrUpdateClient(
                 {QStringLiteral("Acme"), {{QStringLiteral("xero"), set}, {QStringLiteral("deputy"), set}}}, &error),
             qPrintable(error));
    const QString xero = QStringLiteral("xero");
    const QString deputy = QStringLiteral("deputy");

    // The first failure starts the failing period.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Temporary,
                                       QStringLiteral("503"), &error));
    QVERIFY(lastRenewal(store, xero)->failingSince.isValid());
    // Pins failingSince to 1000 ms after the epoch, so the next check can tell a kept start from a
    // new one.
    QVERIFY(raw(QStringLiteral("UPDATE renewal_log SET failing_since = 1000")));
    // A later, different failure keeps the earlier start: failingSince stays at 1000 ms while the
    // cause becomes the reconnect one.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::NeedsReconnect,
                                       QStringLiteral("invalid_grant"), &error));
    std::optional<CredentialStore::RenewalRecord> record = lastRenewal(store, xero);
    QCOMPARE(record->cause, skills::RenewalCause::NeedsReconnect);
    QCOMPARE(record->failingSince, QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    QVERIFY(!record->ok);
    // A successful renewal ends the failing period and marks the record ok.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Renewed, QString(), &error));
    record = lastRenewal(store, xero);
    QVERIFY(record->ok && !record->failingSince.isValid());

    // Each writer: the same refresh token leaves the failing, a new one ends it.
    int generation = 0;
    // Each call bumps generation so the client ID always changes; the write therefore always
    // happens, and the refresh token is the only thing that decides whether the failing ends.
    const auto withRefreshToken = [&](const QString &token) {
        ServiceCredential changed = set;
        changed.refreshToken = token;
        changed.clientId = QStringLiteral("fake-id-%1").arg(++generation); // a write either way
        return changed;
    };
    // Three write paths, each paired with its name for messages; all must treat the refresh token
    // the same way.
    const QList<QPair<const char *, std::function<bool(const ServiceCredential &)>>> writers{
        {"mergeServices",
         [&](const ServiceCredential &changed) {
             return store.mergeServices(QStringLiteral("Acme"), {{xero, changed}}, &error);
         }},
        {"addOrUpdateClient",
         [&](const ServiceCredential &changed) {
             // addOrUpdateClient replaces the whole map, so the other set is passed too to keep
             // it.
             return store.addOrUpdateClient({QStringLiteral("Acme"), {{xero, changed}, {deputy, set}}}, &error);
         }},
        {"updateClients",
         [&](const ServiceCredential &changed) {
             return store.updateClients(
                 {QStringLiteral("Acme")},
                 [&](skills::ClientProfile &stored, bool, QString *) {
                     stored.services.insert(xero, changed);
                     return true;
                 },
                 &error);
         }},
    };
    // Starts from the token already stored, so the first write of the first round repeats it.
    QString current = set.refreshToken;
    for (const auto &writer : writers) {
        // Each round opens a failing period, writes the same refresh token (the failing must
        // stay), then writes a new token named after the writer (the failing must end).
        QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::NeedsReconnect,
                                           QStringLiteral("invalid_grant"), &error));
        QVERIFY2(writer.second(withRefreshToken(current)), qPrintable(error));
        QVERIFY2(lastRenewal(store, xero)->failingSince.isValid(), writer.first);
        // The new token is kept in current, so the next writer's first write repeats it rather
        // than the original token.
        current = QStringLiteral("fake-refresh-from-") + QLatin1String(writer.first);
        QVERIFY2(writer.second(withRefreshToken(current)), qPrintable(error));
        record = lastRenewal(store, xero);
        QVERIFY2(!record->failingSince.isValid(), writer.first);
        // refreshTokenAt at or after renewedAt shows the new token's time was recorded when it was
        // written.
        QVERIFY2(record->refreshTokenAt >= record->renewedAt, writer.first);
        QCOMPARE(record->cause, skills::RenewalCause::NeedsReconnect); // the history stays
    }

    // A passing check ends an outage, not a refusal.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Temporary,
                                       QStringLiteral("503"), &error));
    // An app-credentials refusal on the other set is a failure that a live check must not end.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), deputy, skills::RenewalCause::AppCredentialsRefused,
                                       QStringLiteral("invalid_client"), &error));
    // Both calls return true, but only the temporary failure is ended; the refusal keeps its
    // failingSince.
    QVERIFY(store.clearTemporaryFailure(QStringLiteral("Acme"), xero, &error));
    QVERIFY(store.clearTemporaryFailure(QStringLiteral("Acme"), deputy, &error));
    QVERIFY(!lastRenewal(store, xero)->failingSince.isValid());
    QVERIFY(lastRenewal(store, deputy)->failingSince.isValid());

    // refreshTokenTimes is keyed by client and service pairs.
    QVERIFY(store.refreshTokenTimes(&error).contains({QStringLiteral("Acme"), xero}));
    // An empty service string removes the records of every service of the client, as both lists
    // below end empty.
    QVERIFY(store.forgetRenewals(QStringLiteral("Acme"), QString(), &error));
    QVERIFY(store.lastRenewals(&error).isEmpty());
    QVERIFY(store.refreshTokenTimes(&error).isEmpty());
}

// Tokens belong to the app that was granted them: a write that changes a
// connected set's client ID and drops its tokens leaves, in the same write, a
// record that the set must be connected again.
void tst_StoreEngines::tokensGoneWithTheirAppNeedAReconnect()
{
    OPEN_OR_SKIP(store);
    QString error;
    const QString xero = QStringLiteral("xero");
    const ServiceCredential connected = testdata::fullCredential(QStringLiteral("r"));
    // By how these tests use it, credential() gives a set with a client ID and no tokens.
    const ServiceCredential neverConnected = testdata::credential(QStringLiteral("fake-id-q"));
    QVERIFY2(store.addOrUpdateClient(
                 {QStringLiteral("Acme"), {{xero, connected}, {QStringLiteral("quickbooks"), neverConnected}}}, &error),
             qPrintable(error));

    // Another app that keeps the tokens, or a set that had none: nothing to reconnect.
    ServiceCredential renamed = connected;
    // A new client ID with the connected set's tokens kept, so no reconnect record is due.
    renamed.clientId = QStringLiteral("fake-id-kept");
    QVERIFY2(store.mergeServices(
                 QStringLiteral("Acme"),
                 {{xero, renamed}, {QStringLiteral("quickbooks"), testdata::credential(QStringLiteral("fake-id-q2"))}},
                 &error),
             qPrintable(error));
    // Neither change counts as tokens leaving with their app, so there is no record at all.
    QVERIFY(store.lastRenewals(&error).isEmpty());

    const ServiceCredential otherApp = testdata::credential(QStringLiteral("fake-id-other"));
    // This set changes the client ID and carries no tokens, so the single write both stores it and
    // records that it needs a reconnect.
    QVERIFY2(store.mergeServices(QStringLiteral("Acme"), {{xero, otherApp}}, &error), qPrintable(error));
    std::optional<CredentialStore::RenewalRecord> record = lastRenewal(store, xero);
    QVERIFY(record);
    QCOMPARE(record->cause, skills::RenewalCause::NeedsReconnect);
    // The message is the fixed reason from TokenOwnership, not one from a renewal.
    QCOMPARE(record->message, skills::TokenOwnership::reconnectReason());
    QVERIFY(record->failingSince.isValid());
    // Only the one set has a record; the other service got none.
    QCOMPARE(store.lastRenewals(&error).size(), 1);
    // The writer's own list has it at once.
    QCOMPARE(store.lastRenewal(QStringLiteral("Acme"), xero)->cause, skills::RenewalCause::NeedsReconnect);

    // Connected again under the new app: the failing is over.
    ServiceCredential reconnected = otherApp;
    // A new refresh token under the new client ID ends the failing period, as any new refresh
    // token does.
    reconnected.refreshToken = QStringLiteral("fake-refresh-new");
    QVERIFY2(store.mergeServices(QStringLiteral("Acme"), {{xero, reconnected}}, &error), qPrintable(error));
    QVERIFY(!lastRenewal(store, xero)->failingSince.isValid());
}

// A log written before causes were kept: its failures were never told apart,
// so each reads as one a person must look at, before and after the upgrade.
void tst_StoreEngines::oldRenewalLogIsUpgraded()
{
    OPEN_OR_SKIP(store);
    // The store made the current table when it opened the empty database.
    QVERIFY(raw(QStringLiteral("DROP TABLE renewal_log")));
    // Five columns with a text outcome and no cause or failing start.
    QVERIFY(raw(QStringLiteral("CREATE TABLE renewal_log ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                               "renewed_at BIGINT NOT NULL, outcome TEXT NOT NULL, message TEXT, "
                               "PRIMARY KEY(client_name, service_name))")));
    // One failed and one ok row, renewed 5000 and 6000 ms after the epoch.
    QVERIFY(raw(QStringLiteral("INSERT INTO renewal_log VALUES ('Acme', 'xero', 5000, 'failed', 'refused'), "
                               "('Acme', 'deputy', 6000, 'ok', '')")));
    // Run once against the old table and once after a write has upgraded it; both runs must read
    // the same.
    const auto check = [&store]() {
        const std::optional<CredentialStore::RenewalRecord> failed = lastRenewal(store, QStringLiteral("xero"));
        const std::optional<CredentialStore::RenewalRecord> renewed = lastRenewal(store, QStringLiteral("deputy"));
        QVERIFY(failed && renewed);
        QCOMPARE(failed->cause, skills::RenewalCause::NeedsReconnect);
        QVERIFY(skills::RenewalCauses::needsPerson(failed->cause));
        // The failed row's renewed_at becomes its failingSince, since the old table kept no
        // separate start.
        QCOMPARE(failed->failingSince, QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        QCOMPARE(renewed->cause, skills::RenewalCause::Renewed);
        QVERIFY(!renewed->failingSince.isValid());
    };
    check();
    // QVERIFY inside check() only returns from the lambda, so this stops the test after a failure
    // there instead of writing on.
    if (QTest::currentTestFailed())
        return;
    QString error;
    // Any record written upgrades the table.
    QVERIFY2(store.recordRenewalOutcome(QStringLiteral("Beta"), QStringLiteral("xero"), skills::RenewalCause::Temporary,
                                        QStringLiteral("503"), &error),
             qPrintable(error));
    // The new record is for another client and leaves both old rows reading as before.
    check();
}

void tst_StoreEngines::unreachableServerIsReported()
{
    CredentialStore store;
    QString error;
    // Nothing listens on port 9; the message names the failure, never a password.
    QVERIFY(!store.loadFromFile(QStringLiteral("postgresql://fake-user@127.0.0.1:9/team"), &error));
    // The open error is a fixed prefix followed by the driver's text.
    QVERIFY2(error.startsWith(QStringLiteral("Unable to open credential database: ")), qPrintable(error));
    // After a failed open, writes fail with a fixed message instead of reaching the database.
    QVERIFY(!store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {}}, &error));
    QCOMPARE(error, QStringLiteral("Credential database is not open"));
}

// The server's refusal quotes the name it was given: it must come back in
// the characters it was sent in, not as broken ones.
void tst_StoreEngines::serverWordsKeepTheirCharacters()
{
    // Takes the server address from the environment instead of the engine helper.
    const QString server = qEnvironmentVariable("TALLYFORGE_TEST_POSTGRES");
    if (server.isEmpty())
        QSKIP("no PostgreSQL test server (TALLYFORGE_TEST_POSTGRES is not set)");
    skills::StoreAddress address;
    QString error;
    // Only the database name is changed afterwards; host, port and user come from the server
    // address.
    QVERIFY2(skills::StoreAddress::parse(server, &address, &error), qPrintable(error));
    // A database name with non-ASCII letters that does not exist, so the server's refusal quotes
    // it back.
    address.database = QStringLiteral("tf_z\u00fcrich_fehlt_\u00e6\u00f8");
    CredentialStore store;
    // displayText turns the edited address back into a string that loadFromFile accepts.
    QVERIFY(!store.loadFromFile(address.displayText(), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Unable to open credential database: ")), qPrintable(error));
    QVERIFY2(error.contains(address.database), qPrintable(error));
    // U+FFFD would appear if the server's message had been decoded in the wrong encoding.
    QVERIFY2(!error.contains(QChar::ReplacementCharacter), qPrintable(error));
}

namespace {

// Builds a renewal end for one set under the holder name the grouped tests use when taking leases;
// the caller sets cause, message or change as each case needs.
CredentialStore::RenewalEnd runEnd(const QString &client, const QString &service)
{
    CredentialStore::RenewalEnd end;
    end.client = client;
    end.service = service;
    end.holder = QStringLiteral("run");
    return end;
}

} // namespace

// Leases taken and renewals ended several in one transaction mean what they
// mean one at a time: to this store, to another one, and in the log.
void tst_StoreEngines::groupedLeasesAndEndsKeepTheirMeaning()
{
    OPEN_OR_SKIP(store);
    QString error;
    const QString acme = QStringLiteral("Acme");
    const QString beta = QStringLiteral("Beta");
    const QString xero = QStringLiteral("xero");
    const QString qbo = QStringLiteral("qbo");
    QVERIFY(store.mergeServices(
        acme, {{xero, testdata::credential(QStringLiteral("ax"))}, {qbo, testdata::credential(QStringLiteral("aq"))}},
        &error));
    QVERIFY(store.mergeServices(beta, {{xero, testdata::credential(QStringLiteral("bx"))}}, &error));
    CredentialStore other;
    QVERIFY2(other.loadFromFile(where, &error), qPrintable(error));
    ClientProfile current;
    // Another store holds the second client's only set, so the group meets one busy lease.
    QCOMPARE(other.takeRenewalLease(beta, xero, QStringLiteral("other"), 60000, &current, &error),
             CredentialStore::LeaseState::Taken);

    // Results come back one per requested set, in request order; one busy set does not stop the
    // others.
    const QList<CredentialStore::TakenLease> leases =
        store.takeRenewalLeases({{acme, xero}, {acme, qbo}, {beta, xero}}, QStringLiteral("run"), 60000);
    QCOMPARE(leases.size(), 3);
    QCOMPARE(leases.at(0).state, CredentialStore::LeaseState::Taken);
    QCOMPARE(leases.at(1).state, CredentialStore::LeaseState::Taken);
    QCOMPARE(leases.at(2).state, CredentialStore::LeaseState::Busy);
    // The first result's profile lists both of the client's sets, sorted.
    QCOMPARE(leases.at(0).current.services.keys(), (QStringList{qbo, xero}));
    // The other store sees the group's leases as busy, so they are in the database, not only in
    // memory.
    for (const QString &service : {xero, qbo})
        QCOMPARE(other.takeRenewalLease(acme, service, QStringLiteral("other"), 60000, &current, &error),
                 CredentialStore::LeaseState::Busy);

    // New tokens for one set, a failure for the other, and a change that
    // refuses: only that one is left out, and its lease stays.
    CredentialStore::RenewalEnd renewed = runEnd(acme, xero);
    // The change edits the stored profile; returning true lets finishRenewals write it.
    renewed.change = [](ClientProfile &stored, bool, QString *) {
        stored.services[QStringLiteral("xero")].refreshToken = QStringLiteral("fake-refresh-new");
        return true;
    };
    // No change here: only a temporary failure and its message are recorded.
    CredentialStore::RenewalEnd failed = runEnd(acme, qbo);
    failed.cause = skills::RenewalCause::Temporary;
    failed.message = QStringLiteral("503 from the broker");
    CredentialStore::RenewalEnd refused = runEnd(beta, xero);
    // Declines with a reason in why; that reason comes back as the result's error.
    refused.change = [](ClientProfile &, bool, QString *why) {
        *why = QStringLiteral("no such set any more");
        return false;
    };
    const QList<CredentialStore::EndResult> ends = store.finishRenewals({renewed, failed, refused});
    QCOMPARE(ends.size(), 3);
    QVERIFY2(ends.at(0).written && ends.at(1).written, qPrintable(ends.at(0).error + ends.at(1).error));
    // refused tells a change that declined apart from a write the database failed.
    QVERIFY(!ends.at(2).written && ends.at(2).refused);
    QCOMPARE(ends.at(2).error, QStringLiteral("no such set any more"));

    // This store's list took the new token without reading everything again;
    // the other store finds it in the database.
    QCOMPARE(store.findClient(acme)->services.value(xero).refreshToken, QStringLiteral("fake-refresh-new"));
    // The other store sees the new token only after reload.
    QVERIFY(other.reload(&error));
    QCOMPARE(other.findClient(acme)->services.value(xero).refreshToken, QStringLiteral("fake-refresh-new"));
    // The failed end left the other set's tokens as they were.
    QCOMPARE(other.findClient(acme)->services.value(qbo).refreshToken,
             testdata::credential(QStringLiteral("aq")).refreshToken);
    // Both ended leases were released, so another holder can now take them.
    for (const QString &service : {xero, qbo})
        QCOMPARE(other.takeRenewalLease(acme, service, QStringLiteral("other"), 60000, &current, &error),
                 CredentialStore::LeaseState::Taken);
    // Keyed by client and service so records are found regardless of list order.
    QHash<QString, CredentialStore::RenewalRecord> records;
    for (const CredentialStore::RenewalRecord &record : store.lastRenewals(&error))
        records.insert(record.client + QLatin1Char(' ') + record.service, record);
    // Two records only: the refused end wrote none.
    QCOMPARE(records.size(), 2);
    QCOMPARE(records.value(QStringLiteral("Acme xero")).cause, skills::RenewalCause::Renewed);
    QCOMPARE(records.value(QStringLiteral("Acme qbo")).cause, skills::RenewalCause::Temporary);
    QCOMPARE(records.value(QStringLiteral("Acme qbo")).message, QStringLiteral("503 from the broker"));
}

// One client locked by another session costs a group only that client: the
// others' leases and tokens go through, and the locked one is named.
void tst_StoreEngines::aLockedClientFailsAloneInAGroup()
{
    // Needs PostgreSQL with a 300 ms lock wait, so the locked client fails quickly rather than
    // after the server's default wait.
    const QString where = shortLockWaitAddress();
    if (where.isEmpty())
        QSKIP(qPrintable(m_db.noServer()));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    const QString xero = QStringLiteral("xero");
    for (const char *name : {"Free", "Locked", "Open"})
        QVERIFY(store.mergeServices(QString::fromLatin1(name), {{xero, testdata::credential(QStringLiteral("v1"))}},
                                    &error));
    const QList<QPair<QString, QString>> sets{
        {QStringLiteral("Free"), xero}, {QStringLiteral("Locked"), xero}, {QStringLiteral("Open"), xero}};
    const auto end = [&xero](const QString &client) {
        CredentialStore::RenewalEnd ending = runEnd(client, xero);
        ending.change = [](ClientProfile &stored, bool, QString *) {
            stored.services[QStringLiteral("xero")].accessToken = QStringLiteral("fake-access-new");
            return true;
        };
        return ending;
    };

    // Removes the named connection at function exit, after the QSqlDatabase object in the block
    // below has gone out of scope, so no handle to it is left.
    const auto closeOther = qScopeGuard([] { QSqlDatabase::removeDatabase(QStringLiteral("other-session")); });
    {
        skills::StoreAddress address;
        QVERIFY(skills::StoreAddress::parse(m_db.serverAddress(), &address, &error));
        // A raw driver connection of its own, separate from the store's, acting as another
        // operator's session.
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("other-session"));
        // Closes the session, ending its open transaction and the lock it holds, whether the
        // checks pass or fail.
        const auto endOther = qScopeGuard([&other] { other.close(); });
        other.setDatabaseName(address.database);
        other.setHostName(address.host);
        // A negative port means none was given, which keeps the driver default.
        if (address.port >= 0)
            other.setPort(address.port);
        other.setUserName(address.user);
        QVERIFY2(other.open(), qPrintable(other.lastError().text()));
        // The lock taken below is transaction-scoped, so the transaction must be open for it to
        // stay held.
        QVERIFY(other.transaction());
        QSqlQuery holding(other);
        // Takes a transaction-level advisory lock whose second key comes from hashing the client's
        // name; the store's attempt on that client then waits on it.
        QVERIFY(holding.exec(QStringLiteral("SELECT pg_advisory_xact_lock(7271, hashtext('Locked'))")));

        // The middle set fails after the lock wait; the sets before and after it are still taken.
        const QList<CredentialStore::TakenLease> leases = store.takeRenewalLeases(sets, QStringLiteral("run"), 60000);
        QCOMPARE(leases.at(0).state, CredentialStore::LeaseState::Taken);
        QCOMPARE(leases.at(1).state, CredentialStore::LeaseState::Failed);
        QVERIFY2(leases.at(1).error.startsWith(QStringLiteral("Client Locked is locked by another session")),
                 qPrintable(leases.at(1).error));
        QCOMPARE(leases.at(2).state, CredentialStore::LeaseState::Taken);

        // All three ends are attempted; the locked client's end fails in the database and is not
        // counted as a refusal.
        const QList<CredentialStore::EndResult> ends = store.finishRenewals(
            {end(QStringLiteral("Free")), end(QStringLiteral("Locked")), end(QStringLiteral("Open"))});
        QVERIFY(ends.at(0).written && ends.at(2).written);
        QVERIFY(!ends.at(1).written && !ends.at(1).refused);
        QVERIFY2(ends.at(1).error.startsWith(QStringLiteral("Client Locked is locked by another session")),
                 qPrintable(ends.at(1).error));
    }
    // A new reader after the session has closed shows which writes reached the database.
    CredentialStore reader;
    QVERIFY(reader.loadFromFile(where, &error));
    QCOMPARE(reader.findClient(QStringLiteral("Free"))->services.value(xero).accessToken,
             QStringLiteral("fake-access-new"));
    QCOMPARE(reader.findClient(QStringLiteral("Open"))->services.value(xero).accessToken,
             QStringLiteral("fake-access-new"));
    // The locked client's token is unchanged.
    QVERIFY(reader.findClient(QStringLiteral("Locked"))->services.value(xero).accessToken
            != QStringLiteral("fake-access-new"));
}

QString tst_StoreEngines::shortLockWaitAddress()
{
    // The empty PostgreSQL address, or an empty string when there is no server.
    const QString server = m_db.emptyAddress(true);
    if (server.isEmpty())
        return QString();
    // Uses & when the address already has a query string and ? otherwise, then adds a
    // percent-encoded options parameter setting lock_timeout to 300 ms (%20 is a space, %3D an
    // equals sign).
    return server + (server.contains(QLatin1Char('?')) ? QLatin1Char('&') : QLatin1Char('?'))
        + QStringLiteral("options=-c%20lock_timeout%3D300ms");
}

void tst_StoreEngines::lockedClientFailsInTimeNamingIt_data()
{
    // hold picks how the other session blocks the client; write picks which store call meets the
    // block.
    QTest::addColumn<QString>("hold");
    QTest::addColumn<QString>("write");
    // An operator's idle transaction holding the client's lock, or its row.
    for (const char *write : {"merge", "import", "remove", "lease"})
        QTest::addRow("client lock, %s", write) << QStringLiteral("advisory") << QString::fromLatin1(write);
    // Lease taking is paired only with the advisory lock.
    for (const char *write : {"merge", "import", "remove"})
        QTest::addRow("row lock, %s", write) << QStringLiteral("row") << QString::fromLatin1(write);
}

void tst_StoreEngines::lockedClientFailsInTimeNamingIt()
{
    QFETCH(QString, hold);
    QFETCH(QString, write);
    const QString where = shortLockWaitAddress();
    if (where.isEmpty())
        QSKIP(qPrintable(m_db.noServer()));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    for (const char *name : {"Free", "Locked"})
        QVERIFY(store.mergeServices(QString::fromLatin1(name),
                                    {{QStringLiteral("xero"), testdata::credential(QStringLiteral("v1"))}}, &error));

    // Another session, gone at the end of the scope whatever the outcome.
    const auto closeOther = qScopeGuard([] { QSqlDatabase::removeDatabase(QStringLiteral("other-session")); });
    {
        skills::StoreAddress address;
        QVERIFY(skills::StoreAddress::parse(m_db.serverAddress(), &address, &error));
        QSqlDatabase other = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), QStringLiteral("other-session"));
        const auto endOther = qScopeGuard([&other] { other.close(); });
        other.setDatabaseName(address.database);
        other.setHostName(address.host);
        if (address.port >= 0)
            other.setPort(address.port);
        other.setUserName(address.user);
        QVERIFY2(other.open(), qPrintable(other.lastError().text()));
        QVERIFY(other.transaction());
        QSqlQuery holding(other);
        // advisory takes the transaction-level advisory lock; row takes FOR UPDATE locks on the
        // client's credential rows. Either holds until the session's transaction ends.
        QVERIFY2(
            holding.exec(hold == QLatin1String("advisory")
                             ? QStringLiteral("SELECT pg_advisory_xact_lock(7271, hashtext('Locked'))")
                             : QStringLiteral("SELECT * FROM credentials WHERE client_name = 'Locked' FOR UPDATE")),
            qPrintable(holding.lastError().text()));
        // Timed so the check below proves the call gave up after the short lock wait rather than
        // waiting longer.
        QElapsedTimer waited;
        waited.start();
        bool written = false;
        error.clear();
        // merge, import, remove and lease each reach the lock through a different store call.
        if (write == QLatin1String("merge")) {
            written = store.mergeServices(QStringLiteral("Locked"),
                                          {{QStringLiteral("qbo"), testdata::credential(QStringLiteral("q"))}}, &error);
        } else if (write == QLatin1String("import")) {
            // The import also touches the free client; the whole call must fail, and the fresh
            // read below shows the free client gained nothing.
            written = store.updateClients(
                {QStringLiteral("Free"), QStringLiteral("Locked")},
                [](ClientProfile &stored, bool, QString *) {
                    stored.services.insert(QStringLiteral("qbo"), testdata::credential(QStringLiteral("q")));
                    return true;
                },
                &error);
        } else if (write == QLatin1String("remove")) {
            written = store.removeClient(QStringLiteral("Locked"), &error);
        } else {
            ClientProfile current;
            written = store.takeRenewalLease(QStringLiteral("Locked"), QStringLiteral("xero"), QStringLiteral("h"),
                                             60000, &current, &error)
                == CredentialStore::LeaseState::Taken;
        }
        // Within the address's lock wait (and far within the 10 s default),
        // naming the client and giving the server's words.
        QVERIFY(!written);
        // 5000 ms leaves room above the 300 ms wait while staying well below 10 s.
        QVERIFY2(waited.elapsed() < 5000, qPrintable(QString::number(waited.elapsed())));
        // The message names the client and asks for a retry; the server's own text follows in
        // parentheses.
        QVERIFY2(error.startsWith(QStringLiteral("Client Locked is locked by another session; try again (")),
                 qPrintable(error));
        QVERIFY2(error.contains(QStringLiteral("lock timeout")), qPrintable(error));
    }

    // Nothing of a failed write stayed; once the session is gone it goes through.
    CredentialStore fresh;
    // Every client still has only its original set, so no write left part of itself behind.
    QVERIFY(fresh.loadFromFile(where, &error));
    for (const ClientProfile &client : fresh.clients())
        QCOMPARE(client.services.keys(), QStringList{QStringLiteral("xero")});
    // With the session closed, the same merge now succeeds.
    QVERIFY2(store.mergeServices(QStringLiteral("Locked"),
                                 {{QStringLiteral("qbo"), testdata::credential(QStringLiteral("q"))}}, &error),
             qPrintable(error));
}

void tst_StoreEngines::leaseThatCannotBeValidDoesNotBlock_data()
{
    // Builds its own rows, including the postgres column that address() fetches, because it adds
    // columns of its own.
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("lease");
    QTest::addColumn<int>("expected");
    for (bool postgres : {false, true}) {
        const char *engine = postgres ? "postgresql" : "sqlite";
        // The control: a lease another renewer took with the same lifetime holds.
        QTest::addRow("%s, held within its lifetime", engine)
            << postgres << QStringLiteral("valid") << int(CredentialStore::LeaseState::Busy);
        // expected holds the lease state as an int; the result is cast to int before comparing.
        QTest::addRow("%s, expiring a year ahead", engine)
            << postgres << QStringLiteral("future") << int(CredentialStore::LeaseState::Taken);
        QTest::addRow("%s, its set removed and connected again", engine)
            << postgres << QStringLiteral("set removed") << int(CredentialStore::LeaseState::Taken);
        QTest::addRow("%s, its client removed and added again", engine)
            << postgres << QStringLiteral("client removed") << int(CredentialStore::LeaseState::Taken);
        QTest::addRow("%s, its set replaced away", engine)
            << postgres << QStringLiteral("replaced") << int(CredentialStore::LeaseState::Taken);
    }
}

void tst_StoreEngines::leaseThatCannotBeValidDoesNotBlock()
{
    QFETCH(QString, lease);
    QFETCH(int, expected);
    OPEN_OR_SKIP(store);
    QString error;
    const ServiceCredential set = testdata::credential(QStringLiteral("x"));
    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), set}, {QStringLiteral("qbo"), set}},
                                &error));
    // This store takes a lease and is never used again, so the lease is left behind unreleased.
    CredentialStore crashed;
    QVERIFY(crashed.loadFromFile(where, &error));
    ClientProfile current;
    // Inserts a lease row directly that expires 365 days from now, in milliseconds, far beyond any
    // 60-second lease; the next holder must still be able to take it.
    if (lease == QLatin1String("future")) {
        // A program whose clock ran a year ahead, or a forged row.
        QVERIFY(raw(QStringLiteral("INSERT INTO renewal_leases (client_name, service_name, holder, expires_at) "
                                   "VALUES ('Acme', 'xero', 'ghost', %1)")
                        .arg(QDateTime::currentMSecsSinceEpoch() + 365LL * 24 * 3600 * 1000)));
    } else {
        QCOMPARE(crashed.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("crashed"),
                                          60000, &current, &error),
                 CredentialStore::LeaseState::Taken);
    }
    // The set is removed and merged back, so the old lease belongs to a set that no longer exists
    // as it was.
    if (lease == QLatin1String("set removed")) {
        QVERIFY(store.updateClient(
            QStringLiteral("Acme"),
            [](ClientProfile &stored, bool, QString *) { return stored.services.remove(QStringLiteral("xero")) == 1; },
            &error));
        QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}, &error));
    } else if (lease == QLatin1String("client removed")) {
        QVERIFY(store.removeClient(QStringLiteral("Acme"), &error));
        QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}, &error));
    } else if (lease == QLatin1String("replaced")) {
        // Replace-exactly with only the other set drops this one; the merge then brings it back.
        QVERIFY(store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("qbo"), set}}}, &error));
        QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), set}}, &error));
    }
    // Only the untouched, valid lease must still block the next holder.
    const CredentialStore::LeaseState state = store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"),
                                                                     QStringLiteral("next"), 60000, &current, &error);
    QVERIFY2(int(state) == expected, qPrintable(error));
}

void tst_StoreEngines::heldLeasesNameTheirHolder()
{
    // Creates the old lease table before the store first opens, so the store has to upgrade it.
    const QString where = address();
    if (where.isEmpty())
        QSKIP(qPrintable(m_db.noServer()));
    // A lease table from before holders were recorded, with a lease in it.
    const qint64 soon = QDateTime::currentMSecsSinceEpoch() + 30000;
    QVERIFY(raw(
        QStringLiteral("CREATE TABLE renewal_leases ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                       "holder TEXT NOT NULL, expires_at BIGINT NOT NULL, PRIMARY KEY(client_name, service_name))")));
    QVERIFY(raw(QStringLiteral("INSERT INTO renewal_leases VALUES ('Old', 'xero', 'old-holder', %1)").arg(soon)));
    // Expires 1 ms after the epoch, so it has lapsed and is not listed.
    QVERIFY(raw(QStringLiteral("INSERT INTO renewal_leases VALUES ('Lapsed', 'xero', 'old-holder', 1)")));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    QVERIFY(store.mergeServices(QStringLiteral("Acme"),
                                {{QStringLiteral("deputy"), testdata::credential(QStringLiteral("d"))}}, &error));
    ClientProfile current;
    QCOMPARE(store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("deputy"), QStringLiteral("me"), 60000,
                                    &current, &error),
             CredentialStore::LeaseState::Taken);

    // heldLeases lists only live leases; here the new lease comes before the old one.
    const QList<CredentialStore::LeaseInfo> held = store.heldLeases(&error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(held.size(), 2);
    QCOMPARE(held.at(0).client, QStringLiteral("Acme"));
    QCOMPARE(held.at(0).service, QStringLiteral("deputy"));
    // The store records the program name, host and process id with each lease it takes.
    QCOMPARE(held.at(0).program, QCoreApplication::applicationName());
    QCOMPARE(held.at(0).host, QSysInfo::machineHostName());
    QCOMPARE(held.at(0).pid, QCoreApplication::applicationPid());
    const qint64 left = QDateTime::currentDateTimeUtc().msecsTo(held.at(0).expiresAt);
    // Between 50 and 60 s left of the 60 s lease, allowing for the time spent since it was taken.
    QVERIFY2(left > 50000 && left <= 60000, qPrintable(QString::number(left)));
    QCOMPARE(held.at(1).client, QStringLiteral("Old"));
    // A row from the old table has no program.
    QVERIFY(held.at(1).program.isEmpty());
    // The old expiry comes back unchanged to the millisecond.
    QCOMPARE(held.at(1).expiresAt.toMSecsSinceEpoch(), soon);

    // Releasing the new lease leaves only the old one.
    QVERIFY(store.releaseRenewalLease(QStringLiteral("Acme"), QStringLiteral("deputy"), QStringLiteral("me"), &error));
    QCOMPARE(store.heldLeases(&error).size(), 1);
}

QTEST_MAIN(tst_StoreEngines)
#include "tst_storeengines.moc"
