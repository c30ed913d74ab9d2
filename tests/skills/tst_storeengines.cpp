/*
 * Runs CredentialStore against a SQLite file and a PostgreSQL database, so the store's meaning can
 * be compared on both. Each test except unreachableServerIsReported has a _data slot that calls
 * engines(), so it runs once per engine. init() gives every row a fresh temporary directory.
 * address() then returns a SQLite path inside that directory or, for PostgreSQL, empties the
 * shared database by dropping the store's tables, and records the address so raw() can write SQL
 * to the same database outside the store. OPEN_OR_SKIP pairs address() with loadFromFile and skips
 * the row when initTestCase found no server.
 */
#include "skills/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/postgrestestdatabase.h"
#include "tooling/connectiontestwidget.h"

#include <QComboBox>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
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

    // Each _data slot only calls engines(), so QFETCH(bool, postgres) in address() and in the
    // tests finds its column, and every test listed below gets a "sqlite" and a "postgresql" row.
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
    // This test has no _data slot because it opens a fixed unreachable address and never calls
    // address() or QFETCH.
    void unreachableServerIsReported();

private:
    static void engines();
    /*! The store's address for the current engine, on an empty database. */
    QString address();
    /*! Raw SQL on the current engine's database, as another tool would write it. */
    bool raw(const QString &statement);

    // This is replaced in init(), which deletes the previous row's directory and its SQLite file,
    // so no row sees data another row wrote.
    std::unique_ptr<QTemporaryDir> m_dir;
    // This is the address returned by PostgresTestDatabase::create. When it is empty no server is
    // available, and m_noServer then holds the reason, which is used as the skip message.
    QString m_postgres;
    QString m_noServer;
    // The address the current row opened. address() sets it and init() clears it. raw() reads its
    // prefix to choose between PostgreSQL and SQLite, so raw() must only run after address().
    QString m_address;
};

void tst_StoreEngines::engines()
{
    QTest::addColumn<bool>("postgres");
    QTest::newRow("sqlite") << false;
    QTest::newRow("postgresql") << true;
}

void tst_StoreEngines::initTestCase()
{
    // The database is set up once for the whole run. Its address pointer receives the reason
    // whenever the returned address is empty.
    m_postgres = PostgresTestDatabase::create(QStringLiteral("storeengines"), &m_noServer);
}

void tst_StoreEngines::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    // Clearing it stops a row that never called address() from sending raw SQL to the previous
    // row's database.
    m_address.clear();
}

QString tst_StoreEngines::address()
{
    QFETCH(bool, postgres);
    if (!postgres) {
        m_address = m_dir->filePath(QStringLiteral("credentials.sqlite"));
        return m_address;
    }
    // An empty return tells the caller to skip the row, which OPEN_OR_SKIP and
    // oldSevenColumnTableIsUpgraded both do.
    if (m_postgres.isEmpty())
        return QString();
    // The PostgreSQL database outlives each row, so every table the store uses is dropped first.
    // CASCADE lets a table go even when other objects depend on it.
    for (const char *table : {"credentials", "api_keys", "renewal_leases", "renewal_log", "token_receipts"})
        PostgresTestDatabase::exec(m_postgres, QStringLiteral("DROP TABLE IF EXISTS %1 CASCADE").arg(QLatin1String(table)));
    m_address = m_postgres;
    return m_address;
}

bool tst_StoreEngines::raw(const QString &statement)
{
    // Addresses are told apart by this prefix: any other address is taken as a SQLite file path.
    if (m_address.startsWith(QLatin1String("postgresql:")))
        return PostgresTestDatabase::exec(m_address, statement);
    bool ok = false;
    {
        // A separately named connection keeps this write apart from the store's own connection.
        // The inner block ends the QSqlDatabase handle before removeDatabase, which Qt needs in
        // order to drop the connection while nothing still uses it.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        database.setDatabaseName(m_address);
        // This is false if opening or the statement fails. The driver's error text is not kept.
        ok = database.open() && QSqlQuery(database).exec(statement);
        database.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

// Expands in the calling test: it declares `where` and `store` there. QSKIP and QVERIFY2 return
// from that test, so a row with no server, or a store that fails to open, ends before any store
// call.
#define OPEN_OR_SKIP(store)                                                                                       \
    const QString where = address();                                                                               \
    if (where.isEmpty())                                                                                           \
        QSKIP(qPrintable(m_noServer));                                                                             \
    CredentialStore store;                                                                                         \
    {                                                                                                              \
        QString openError;                                                                                         \
        QVERIFY2(store.loadFromFile(where, &openError), qPrintable(openError));                                    \
    }

void tst_StoreEngines::orderAndCaseSensitiveKeys()
{
    OPEN_OR_SKIP(store);
    QString error;
    // The names are written out of order, and two of them differ only in letter case, so the
    // checks below see the store's ordering rather than the order of insertion.
    for (const char *name : {"Zeta", "acme", "Beta", "Acme"})
        QVERIFY2(store.mergeServices(QString::fromLatin1(name), {{QStringLiteral("xero"), testdata::credential(QString::fromLatin1(name))}}, &error),
                 qPrintable(error));
    // The same client gets a second service key that differs from its first only in case. It must
    // be stored as a separate set rather than overwrite the first.
    QVERIFY2(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("Xero"), testdata::credential(QStringLiteral("capital"))}}, &error),
             qPrintable(error));

    // Code-unit order, and keys that differ only in letter case stay apart.
    const QStringList expected{QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Zeta"), QStringLiteral("acme")};
    // In code-unit order, uppercase letters come before lowercase, so the three names with
    // uppercase initials precede the all-lowercase one.
    QCOMPARE(testdata::clientNames(store.clients()), expected);
    // A case-sensitive lookup picks the uppercase client. Its two service keys come back with the
    // uppercase one first, for the same code-unit reason.
    QCOMPARE(store.findClient(QStringLiteral("Acme"), Qt::CaseSensitive)->services.keys(),
             (QStringList{QStringLiteral("Xero"), QStringLiteral("xero")}));
    // A second store loading the same database shows that the order comes from what is read back,
    // not from the first store's memory.
    CredentialStore fresh;
    QVERIFY(fresh.loadFromFile(where, &error));
    QCOMPARE(fresh.clients(), store.clients());

    // The health report's read gives the same sets in the same order, with
    // only the tokens' presence, and reads no client into the store.
    ServiceCredential noAccess = testdata::credential(QStringLiteral("no-access"));
    // Each of these two sets lacks a different token, so the summary's two presence flags can be
    // seen to vary independently.
    noAccess.refreshToken = QStringLiteral("fake-refresh");
    noAccess.expiresAt = QStringLiteral("2031-01-02T03:04:05Z");
    ServiceCredential noRefresh = testdata::credential(QStringLiteral("no-refresh"));
    noRefresh.accessToken = QStringLiteral("fake-access");
    QVERIFY2(store.mergeServices(QStringLiteral("Beta"), {{QStringLiteral("deputy"), noAccess},
                                                          {QStringLiteral("qbo"), noRefresh}}, &error),
             qPrintable(error));
    CredentialStore report;
    // clients() stays empty afterwards, so setSummaries must build its rows without any loaded
    // client.
    QVERIFY2(report.openWithoutClients(where, &error), qPrintable(error));
    QVERIFY(report.clients().isEmpty());
    QStringList expectedSets, summarised;
    for (const ClientProfile &client : store.clients()) {
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it)
            expectedSets << QStringLiteral("%1/%2 %3 %4 access=%5 refresh=%6")
                                .arg(client.name, it.key(), it->clientId, it->expiresAt)
                                .arg(!it->accessToken.isEmpty())
                                .arg(!it->refreshToken.isEmpty());
    }
    // The error is checked after the loop, because an empty list by itself would not tell a failed
    // read from a database with no sets.
    for (const CredentialStore::SetSummary &set : report.setSummaries(&error))
        summarised << QStringLiteral("%1/%2 %3 %4 access=%5 refresh=%6")
                          .arg(set.client, set.service, set.clientId, set.expiresAt)
                          .arg(set.hasAccessToken)
                          .arg(set.hasRefreshToken);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(summarised, expectedSets);
    QVERIFY(summarised.contains(QStringLiteral("Beta/deputy no-access 2031-01-02T03:04:05Z access=0 refresh=1")));
    // This set was given no expiry, so an empty field sits between its client id and "access=1",
    // which gives two spaces.
    QVERIFY(summarised.contains(QStringLiteral("Beta/qbo no-refresh  access=1 refresh=0")));
}

void tst_StoreEngines::writesKeepTheirMeaning()
{
    OPEN_OR_SKIP(store);
    QString error;
    // scope is a null QString and region an empty one. The comparison below needs the set to read
    // back equal to this value after the round trip.
    ServiceCredential withEmpty = testdata::fullCredential(QStringLiteral("x"));
    withEmpty.scope = QString();
    withEmpty.region = QStringLiteral("");
    // The client name is written with surrounding spaces, yet every later lookup by the bare name
    // succeeds, so names are trimmed on write.
    QVERIFY(store.addOrUpdateClient(ClientProfile{QStringLiteral("  Acme  "),
                                                  {{QStringLiteral("xero"), withEmpty},
                                                   {QStringLiteral("deputy"), testdata::fullCredential(QStringLiteral("d"))}}},
                                    &error));
    // Merge keeps the other set; replace-exactly drops it.
    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), testdata::fullCredential(QStringLiteral("q"))}}, &error));
    // Keys come back sorted, and the merged key now sits between the two keys written before it.
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")),
             (QStringList{QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")}));
    QCOMPARE(store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")), withEmpty);
    // With a single set, addOrUpdateClient replaces the client's whole service list, so the other
    // two sets are gone afterwards.
    QVERIFY(store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {{QStringLiteral("xero"), withEmpty}}}, &error));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});

    // A NULL written by another tool reads as empty.
    QVERIFY(raw(QStringLiteral("UPDATE credentials SET client_id = NULL WHERE client_name = 'Acme'")));
    // reload reads the database again, so the NULL written through raw() reaches the store's copy.
    QVERIFY(store.reload(&error));
    QCOMPARE(store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero")).clientId, QString());

    // Removal matches exactly; no match is false without a message.
    error.clear();
    // Removal compares names case-sensitively. The lowercase name matches nothing, which returns
    // false and leaves error empty.
    QVERIFY(!store.removeClient(QStringLiteral("acme"), &error));
    QVERIFY(error.isEmpty());
    QVERIFY(store.removeClient(QStringLiteral("Acme"), &error));
    QVERIFY(store.clients().isEmpty());
}

void tst_StoreEngines::oldSevenColumnTableIsUpgraded()
{
    // OPEN_OR_SKIP is not used here because the old table must exist before the store first opens
    // the database.
    const QString where = address();
    if (where.isEmpty())
        QSKIP(qPrintable(m_noServer));
    // This old layout lacks the access-token column and others the store uses now. loadFromFile
    // must read it and bring it up to date.
    QVERIFY(raw(QStringLiteral("CREATE TABLE credentials ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                               "client_id TEXT, client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
                               "PRIMARY KEY(client_name, service_name))")));
    // The values follow the seven columns above in order, so the last value lands in environment.
    QVERIFY(raw(QStringLiteral("INSERT INTO credentials VALUES ('Acme', 'xero', 'id', 'fake-secret', 'rt', 'eu', 'sandbox')")));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(where, &error), qPrintable(error));
    const ServiceCredential set = store.findClient(QStringLiteral("Acme"))->services.value(QStringLiteral("xero"));
    QCOMPARE(set.environment, QStringLiteral("sandbox"));
    // The old layout had no access token, so the upgraded row reads that field as empty.
    QVERIFY(set.accessToken.isEmpty());
    // A write after the upgrade must succeed on the new layout.
    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), testdata::fullCredential(QStringLiteral("q"))}}, &error));
    // Opening again changes nothing.
    CredentialStore again;
    // A second load meets the already upgraded table and must leave it as it is, giving clients
    // equal to the first store's.
    QVERIFY2(again.loadFromFile(where, &error), qPrintable(error));
    QCOMPARE(again.clients(), store.clients());
}

void tst_StoreEngines::failedWriteLeavesNothing()
{
    OPEN_OR_SKIP(store);
    QString error;
    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), testdata::credential(QStringLiteral("kept"))}}, &error));
    QFETCH(bool, postgres);
    // Each engine gets its own way to refuse a row whose service name is 'bad': a CHECK constraint
    // on PostgreSQL, and a BEFORE INSERT trigger that aborts on SQLite.
    QVERIFY(raw(postgres ? QStringLiteral("ALTER TABLE credentials ADD CONSTRAINT refuse_bad CHECK (service_name <> 'bad')")
                         : QStringLiteral("CREATE TRIGGER refuse_bad BEFORE INSERT ON credentials WHEN "
                                          "NEW.service_name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    const QList<ClientProfile> before = store.clients();
    // Both sets go in one replacing call. The call must fail as a whole, so neither the accepted
    // set nor the removal of the earlier set may remain.
    QVERIFY(!store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"),
                                                   {{QStringLiteral("bad"), testdata::credential(QStringLiteral("b"))},
                                                    {QStringLiteral("qbo"), testdata::credential(QStringLiteral("q"))}}},
                                     &error));
    // The message names the refused service and then appends the engine's error text.
    QVERIFY2(error.startsWith(QStringLiteral("Failed to store bad credentials: ")), qPrintable(error));
    QCOMPARE(store.clients(), before);
    CredentialStore fresh;
    // A fresh load checks the database itself, showing that the write was undone there and not
    // only in memory.
    QVERIFY(fresh.loadFromFile(where, &error));
    QCOMPARE(fresh.clients(), before);
}

void tst_StoreEngines::apiKeySlotAndLease()
{
    OPEN_OR_SKIP(store);
    QString error;
    // A key without apiKeyPrefix() is refused.
    QVERIFY(!store.setAPIKey(QStringLiteral("xx_fake"), &error));
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake-key"), &error));
    // Setting a key again overwrites the stored one, so getAPIKey returns only the newer key.
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake-newer"), &error));
    QVERIFY(store.getAPIKey(&error) == CredentialStore::apiKeyPrefix() + QStringLiteral("fake-newer"));
    QVERIFY(store.clearAPIKey(&error));
    QVERIFY(store.getAPIKey(&error).isEmpty());

    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), testdata::credential(QStringLiteral("x"))}}, &error));
    // A second store on the same database stands in for another process that competes for the
    // lease.
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    ClientProfile current;
    // Taking the lease also fills current with the client as stored, which here has its single
    // set.
    QCOMPARE(store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), 60000, &current, &error),
             CredentialStore::LeaseState::Taken);
    QCOMPARE(current.services.keys(), QStringList{QStringLiteral("xero")});
    // The lease taken with holder "one" and duration 60000 is still running, so a different holder
    // is told Busy.
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("two"), 60000, &current, &error),
             CredentialStore::LeaseState::Busy);
    QVERIFY(store.releaseRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), &error));
    // A duration of 1 makes this lease lapse almost at once. The retry below then takes it back
    // for "one" without any release.
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("two"), 1, &current, &error),
             CredentialStore::LeaseState::Taken);
    // A lease whose holder went away lapses.
    QTRY_COMPARE(store.takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("one"), 60000, &current, &error),
                 CredentialStore::LeaseState::Taken);
}

void tst_StoreEngines::anotherConnectionsWriteArrives()
{
    OPEN_OR_SKIP(store);
    QString error;
    // The spy is created before the other store writes, so the notification caused by that write
    // is counted.
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    QVERIFY(other.mergeServices(QStringLiteral("Elsewhere"), {{QStringLiteral("xero"), testdata::credential(QStringLiteral("e"))}}, &error));
    // Nothing here calls store. It must pick up the other connection's write on its own, within
    // 1000 ms, while QTRY runs the event loop.
    QTRY_COMPARE_WITH_TIMEOUT(testdata::clientNames(store.clients()), QStringList{QStringLiteral("Elsewhere")}, 1000);

    // Bookkeeping alone (a renewal lease) is no change of the clients.
    QTRY_VERIFY(changed.count() >= 1);
    // This is the baseline count after the clients changed. No further signal may follow.
    const int seen = changed.count();
    ClientProfile current;
    QCOMPARE(other.takeRenewalLease(QStringLiteral("Elsewhere"), QStringLiteral("xero"), QStringLiteral("h"), 60000, &current, &error),
             CredentialStore::LeaseState::Taken);
    // wait(600) runs the event loop for up to 600 ms and returns false if storeChanged never
    // fired. A lease written by the other store must not count as a change of clients.
    QVERIFY(!changed.wait(600));
    QCOMPARE(changed.count(), seen);
}

void tst_StoreEngines::aWindowShowsAnotherConnectionsWrite()
{
    OPEN_OR_SKIP(store);
    QString error;
    QVERIFY(store.mergeServices(QStringLiteral("Beta"), {{QStringLiteral("xero"), testdata::credential(QStringLiteral("b"))}}, &error));
    // The panel reads its client list from store, so it starts with the single client written
    // above.
    tooling::ConnectionTestWidget panel(QStringLiteral("Deputy"), &store);
    auto *clients = panel.findChild<QComboBox *>(QStringLiteral("clientList"));
    QVERIFY(clients);
    QCOMPARE(clients->count(), 1);

    // Another operator's machine: its own connection.
    CredentialStore other;
    QVERIFY(other.loadFromFile(where, &error));
    QVERIFY(other.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("deputy"), testdata::credential(QStringLiteral("a"))}}, &error));
    // Nothing here refreshes the panel. The other connection's write must reach it through store
    // alone.
    QTRY_COMPARE_WITH_TIMEOUT(clients->count(), 2, 1000);
    // The refresh keeps the current selection rather than moving to the new client, even though
    // the new client sorts first.
    QCOMPARE(clients->currentText(), QStringLiteral("Beta"));
}

namespace {

// Finds this client's record for one service among lastRenewals, passing nullptr because no error
// text is wanted. It returns nullopt when there is no such record.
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
    QVERIFY2(store.addOrUpdateClient({QStringLiteral("Acme"), {{QStringLiteral("xero"), set},
                                                               {QStringLiteral("deputy"), set}}},
                                     &error),
             qPrintable(error));
    const QString xero = QStringLiteral("xero");
    const QString deputy = QStringLiteral("deputy");

    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Temporary,
                                       QStringLiteral("503"), &error));
    // The first failure opens the failing period.
    QVERIFY(lastRenewal(store, xero)->failingSince.isValid());
    // Every row's failing_since is moved back to 1000 through raw SQL, so the next step can tell a
    // kept start from a new one.
    QVERIFY(raw(QStringLiteral("UPDATE renewal_log SET failing_since = 1000")));
    // A second failure with a different cause keeps the period's start, so failingSince stays at
    // the backdated value instead of becoming now.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::NeedsReconnect,
                                       QStringLiteral("invalid_grant"), &error));
    std::optional<CredentialStore::RenewalRecord> record = lastRenewal(store, xero);
    QCOMPARE(record->cause, skills::RenewalCause::NeedsReconnect);
    // The stored value 1000 reads back as milliseconds since the epoch, in UTC.
    QCOMPARE(record->failingSince, QDateTime::fromMSecsSinceEpoch(1000, Qt::UTC));
    QVERIFY(!record->ok);
    // A successful renewal ends the failing period.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Renewed, QString(), &error));
    record = lastRenewal(store, xero);
    QVERIFY(record->ok && !record->failingSince.isValid());

    // Each writer: the same refresh token leaves the failing, a new one ends it.
    int generation = 0;
    // Each call returns a copy with the given refresh token and a new client id, so every writer
    // call changes the row even when the token stays the same.
    const auto withRefreshToken = [&](const QString &token) {
        ServiceCredential changed = set;
        changed.refreshToken = token;
        changed.clientId = QStringLiteral("fake-id-%1").arg(++generation); // a write either way
        return changed;
    };
    // These are the three ways of storing a set. Each must apply the same refresh-token rule, and
    // each is labelled by its name for the failure messages.
    const QList<QPair<const char *, std::function<bool(const ServiceCredential &)>>> writers{
        {"mergeServices",
         [&](const ServiceCredential &changed) {
             return store.mergeServices(QStringLiteral("Acme"), {{xero, changed}}, &error);
         }},
        {"addOrUpdateClient",
         [&](const ServiceCredential &changed) {
             return store.addOrUpdateClient({QStringLiteral("Acme"), {{xero, changed}, {deputy, set}}}, &error);
         }},
        {"updateClients",
         [&](const ServiceCredential &changed) {
             return store.updateClients({QStringLiteral("Acme")},
                                        [&](skills::ClientProfile &stored, bool, QString *) {
                                            stored.services.insert(xero, changed);
                                            return true;
                                        },
                                        &error);
         }},
    };
    // This tracks the refresh token last stored, starting from the token in set.
    QString current = set.refreshToken;
    for (const auto &writer : writers) {
        // Each round first opens a new failing period, so every writer is tested against a live
        // failure.
        QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::NeedsReconnect,
                                           QStringLiteral("invalid_grant"), &error));
        // The same refresh token with a new client id still writes the row, yet the failing period
        // must stay open.
        QVERIFY2(writer.second(withRefreshToken(current)), qPrintable(error));
        QVERIFY2(lastRenewal(store, xero)->failingSince.isValid(), writer.first);
        current = QStringLiteral("fake-refresh-from-") + QLatin1String(writer.first);
        // A new refresh token ends the failing period, whichever writer stored it.
        QVERIFY2(writer.second(withRefreshToken(current)), qPrintable(error));
        record = lastRenewal(store, xero);
        QVERIFY2(!record->failingSince.isValid(), writer.first);
        // The refresh token's time must not be earlier than the last recorded renewal.
        QVERIFY2(record->refreshTokenAt >= record->renewedAt, writer.first);
        QCOMPARE(record->cause, skills::RenewalCause::NeedsReconnect); // the history stays
    }

    // A passing check ends an outage, not a refusal.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), xero, skills::RenewalCause::Temporary,
                                       QStringLiteral("503"), &error));
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), deputy, skills::RenewalCause::AppCredentialsRefused,
                                       QStringLiteral("invalid_client"), &error));
    // Both calls succeed. The temporary failure's period is cleared, while the refusal of the app
    // credentials keeps its period open.
    QVERIFY(store.clearTemporaryFailure(QStringLiteral("Acme"), xero, &error));
    QVERIFY(store.clearTemporaryFailure(QStringLiteral("Acme"), deputy, &error));
    QVERIFY(!lastRenewal(store, xero)->failingSince.isValid());
    QVERIFY(lastRenewal(store, deputy)->failingSince.isValid());

    // Refresh-token times are keyed by the pair of client and service.
    QVERIFY(store.refreshTokenTimes(&error).contains({QStringLiteral("Acme"), xero}));
    // An empty service name makes forgetRenewals drop the client's records for every service, and
    // the refresh-token times with them.
    QVERIFY(store.forgetRenewals(QStringLiteral("Acme"), QString(), &error));
    QVERIFY(store.lastRenewals(&error).isEmpty());
    QVERIFY(store.refreshTokenTimes(&error).isEmpty());
}

// A log written before causes were kept: its failures were never told apart,
// so each reads as one a person must look at, before and after the upgrade.
void tst_StoreEngines::oldRenewalLogIsUpgraded()
{
    OPEN_OR_SKIP(store);
    // This is the layout from before causes and failing_since existed. It is created after the
    // store has opened, so the store meets it only on its next renewal read or write.
    QVERIFY(raw(QStringLiteral("CREATE TABLE renewal_log ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, "
                               "renewed_at BIGINT NOT NULL, outcome TEXT NOT NULL, message TEXT, "
                               "PRIMARY KEY(client_name, service_name))")));
    // Two rows go in: a failure renewed at 5000 and a success at 6000.
    QVERIFY(raw(QStringLiteral("INSERT INTO renewal_log VALUES ('Acme', 'xero', 5000, 'failed', 'refused'), "
                               "('Acme', 'deputy', 6000, 'ok', '')")));
    // The old 'failed' outcome must read as NeedsReconnect, with failingSince taken from
    // renewed_at (5000). The old 'ok' outcome must read as Renewed, with no failing period.
    const auto check = [&store]() {
        const std::optional<CredentialStore::RenewalRecord> failed = lastRenewal(store, QStringLiteral("xero"));
        const std::optional<CredentialStore::RenewalRecord> renewed = lastRenewal(store, QStringLiteral("deputy"));
        QVERIFY(failed && renewed);
        QCOMPARE(failed->cause, skills::RenewalCause::NeedsReconnect);
        QVERIFY(skills::RenewalCauses::needsPerson(failed->cause));
        QCOMPARE(failed->failingSince, QDateTime::fromMSecsSinceEpoch(5000, Qt::UTC));
        QCOMPARE(renewed->cause, skills::RenewalCause::Renewed);
        QVERIFY(!renewed->failingSince.isValid());
    };
    check();
    // A failing QVERIFY or QCOMPARE returns only from the lambda, so the test has to stop here
    // itself.
    if (QTest::currentTestFailed())
        return;
    QString error;
    // Any record written upgrades the table.
    QVERIFY2(store.recordRenewalOutcome(QStringLiteral("Beta"), QStringLiteral("xero"),
                                        skills::RenewalCause::Temporary, QStringLiteral("503"), &error),
             qPrintable(error));
    check();
}

void tst_StoreEngines::unreachableServerIsReported()
{
    CredentialStore store;
    QString error;
    // Nothing listens on port 9; the message names the failure, never a password.
    QVERIFY(!store.loadFromFile(QStringLiteral("postgresql://fake-user@127.0.0.1:9/team"), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Unable to open credential database: ")), qPrintable(error));
    // After a failed open, writes fail with a fixed message and do nothing else.
    QVERIFY(!store.addOrUpdateClient(ClientProfile{QStringLiteral("Acme"), {}}, &error));
    QCOMPARE(error, QStringLiteral("Credential database is not open"));
}

QTEST_MAIN(tst_StoreEngines)
#include "tst_storeengines.moc"
