/*
 * Checks that a store watching a database picks up other stores' writes through the change feed,
 * and falls back to a full reload only when it must. Each test opens a watcher through
 * OPEN_OR_SKIP, makes writes through stores from other() or through raw SQL, and attaches a Heard
 * to record the watcher's reloaded, clientsChanged and apiKeyChanged signals. compareWithFile then
 * checks that what the watcher built up matches a fresh load. init resets the database before
 * every test, and address() must run before other(), raw() or compareWithFile, because those use
 * the database it picked. Tests either wait on the watcher's own timer with QTRY or set the
 * interval to 0 and call checkForChanges directly.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/enginetestdatabase.h"

#include <QSet>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

#include <algorithm>
#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::RenewalCause;

// An open store takes in other programs' writes client by client, from the
// change feed the database keeps, and reads everything again only when the
// feed cannot account for a change. Every test runs on SQLite and on
// PostgreSQL.
class tst_ChangeFeed : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void init();

    void interleavedWritersArriveClientByClient_data() { engines(); }
    void interleavedWritersArriveClientByClient();
    void recordsAndKeyArriveWithoutReload_data() { engines(); }
    void recordsAndKeyArriveWithoutReload();
    void manyRecordsArriveInOneLook_data() { engines(); }
    void manyRecordsArriveInOneLook();
    void prunedFeedReadsEverything_data() { engines(); }
    void prunedFeedReadsEverything();
    // Has its own rows instead of engines(): each row fixes the engine, the SQL to run behind the
    // store's back, and whether a full reload is expected.
    void writeWithoutTheTriggersIsNoticed_data();
    void writeWithoutTheTriggersIsNoticed();
    // Has no data function, so it runs on SQLite only and never reads a postgres column.
    void writersPruneTheFeed();

private:
    static void engines() { EngineTestDatabase::addEngineRows(); }
    /*! The current row's empty database. */
    QString address();
    // Runs SQL straight on the test database, bypassing every store, so no store-side bookkeeping
    // happens for these writes.
    bool raw(const QString &statement) { return m_db.raw(statement); }
    /*! Another program's store on the same database. */
    std::unique_ptr<CredentialStore> other();
    /*! \a store's list against a fresh load of the database. */
    void compareWithFile(const CredentialStore &store);

    EngineTestDatabase m_db;
};

// What a watching store said, however many emissions it took.
struct Heard
{
    // The spies count only emissions made after construction, so tests build a Heard once setup
    // writes have settled; otherwise those writes would be counted too.
    explicit Heard(CredentialStore *store)
        : all(store, &CredentialStore::reloaded)
        , some(store, &CredentialStore::clientsChanged)
        , key(store, &CredentialStore::apiKeyChanged)
    { }
    // Joins the names from every clientsChanged emission, without duplicates, so the result does
    // not depend on how the feed splits changes across emissions. For example, emissions
    // ["Acme","Gone"] and ["Acme"] give "Acme","Gone".
    QStringList names() const
    {
        QSet<QString> names;
        for (const QList<QVariant> &call : some)
            for (const QString &name : call.first().toStringList())
                names.insert(name);
        QStringList sorted(names.cbegin(), names.cend());
        // Case-sensitive code-unit order puts "Acme", "Gone", "Mine" before "acme" and "Ünïcode",
        // which is the order the expected list in the interleaved test spells out.
        sorted.sort();
        return sorted;
    }
    // Counts the emissions that include the name, not how often it appears overall. A client
    // announced twice in one emission still counts once.
    int timesNamed(const QString &name) const
    {
        return int(std::count_if(some.cbegin(), some.cend(), [&name](const QList<QVariant> &call) {
            return call.first().toStringList().contains(name);
        }));
    }
    void clear()
    {
        all.clear();
        some.clear();
        key.clear();
    }
    QSignalSpy all;
    QSignalSpy some;
    QSignalSpy key;
};

void tst_ChangeFeed::initTestCase()
{
    m_db.createServerDatabase(QStringLiteral("changefeed"));
}

void tst_ChangeFeed::init()
{
    QVERIFY(m_db.reset());
}

QString tst_ChangeFeed::address()
{
    // Needs a bool "postgres" column in the current data row; writersPruneTheFeed has none, so it
    // calls emptyAddress directly.
    QFETCH(bool, postgres);
    // An empty address means no server is available for this engine; OPEN_OR_SKIP then skips the
    // row.
    return m_db.emptyAddress(postgres);
}

std::unique_ptr<CredentialStore> tst_ChangeFeed::other()
{
    auto store = std::make_unique<CredentialStore>();
    // Interval 0 here and on other non-waiting stores; the tests that want such a store to look
    // call checkForChanges themselves.
    store->setWatchInterval(0);
    QString error;
    // A failed load only warns. The caller's next QVERIFY on a write through this store is what
    // then fails.
    if (!store->loadFromFile(m_db.address(), &error))
        qWarning("%s", qPrintable(error));
    return store;
}

void tst_ChangeFeed::compareWithFile(const CredentialStore &store)
{
    // A fresh load reads every table rather than the feed, so equality shows that the watcher's
    // piecemeal updates produced the same list. Because this is a helper, a failing check returns
    // only from here; the test keeps running with the failure recorded.
    CredentialStore fresh;
    fresh.setWatchInterval(0);
    QString error;
    QVERIFY2(fresh.loadFromFile(m_db.address(), &error), qPrintable(error));
    QCOMPARE(store.clients(), fresh.clients());
}

// Declares `where` and the store in the caller's scope, so it can appear once per test function.
// QSKIP and QVERIFY2 return from that test function.
#define OPEN_OR_SKIP(store)                                                                                            \
    const QString where = address();                                                                                   \
    if (where.isEmpty())                                                                                               \
        QSKIP(qPrintable(m_db.noServer()));                                                                            \
    CredentialStore store;                                                                                             \
    {                                                                                                                  \
        QString openError;                                                                                             \
        QVERIFY2(store.loadFromFile(where, &openError), qPrintable(openError));                                        \
    }

void tst_ChangeFeed::interleavedWritersArriveClientByClient()
{
    OPEN_OR_SKIP(watcher);
    QString error;
    const auto set = [](const char *value) { return testdata::credential(QLatin1String(value)); };
    // The watcher's own write comes first, so it already holds "Mine" before the other two
    // programs write.
    QVERIFY(watcher.mergeServices(QStringLiteral("Mine"), {{QStringLiteral("qbo"), set("m")}}, &error));
    auto one = other();
    auto two = other();
    QVERIFY(one->mergeServices(QStringLiteral("Gone"), {{QStringLiteral("xero"), set("g")}}, &error));
    QVERIFY(two->mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), set("a")}}, &error));
    // Waiting for all three clients ("Mine", "Gone", "Acme") drains the setup writes before Heard
    // starts listening.
    QTRY_COMPARE_WITH_TIMEOUT(watcher.clients().size(), 3, 2000);
    Heard heard(&watcher);

    // Two programs take turns, and the watcher writes in between: its own
    // write it tells of once, when it makes it; only theirs come from the feed.
    QVERIFY(one->mergeServices(QStringLiteral("acme"), {{QStringLiteral("qbo"), set("lower")}}, &error));
    QVERIFY(two->mergeServices(QStringLiteral("Acme"), {{QStringLiteral("deputy"), set("d")}}, &error));
    QVERIFY(watcher.mergeServices(QStringLiteral("Mine"), {{QStringLiteral("xero"), set("m2")}}, &error));
    // A removed client is still reported by name ("Gone" appears in the expected list).
    QVERIFY(one->removeClient(QStringLiteral("Gone"), &error));
    ClientProfile unicode;
    unicode.name = QStringLiteral("Ünïcode");
    unicode.services.insert(QStringLiteral("qbo"), set("u"));
    QVERIFY(two->addOrUpdateClient(unicode, &error));
    const QStringList expected = {QStringLiteral("Acme"), QStringLiteral("Gone"), QStringLiteral("Mine"),
                                  QStringLiteral("acme"), QStringLiteral("Ünïcode")};
    QTRY_COMPARE_WITH_TIMEOUT(heard.names().join(QLatin1Char('|')), expected.join(QLatin1Char('|')), 2000);
    compareWithFile(watcher);
    QCOMPARE(heard.all.count(), 0);
    // One emission naming "Mine" is the one made at write time; had the feed echoed it back, the
    // count would be 2.
    QCOMPARE(heard.timesNamed(QStringLiteral("Mine")), 1);
    // Once taken in, the same changes are not news again.
    heard.clear();
    QVERIFY(watcher.checkForChanges(&error));
    // wait returns false when no clientsChanged arrives within 600 ms.
    QVERIFY(!heard.some.wait(600));
    QCOMPARE(heard.all.count() + heard.some.count(), 0);
}

void tst_ChangeFeed::recordsAndKeyArriveWithoutReload()
{
    OPEN_OR_SKIP(watcher);
    QString error;
    auto renewer = other();
    QVERIFY(renewer->mergeServices(QStringLiteral("Acme"),
                                   {{QStringLiteral("xero"), testdata::credential(QStringLiteral("a"))}}, &error));
    QTRY_COMPARE_WITH_TIMEOUT(watcher.clients().size(), 1, 2000);
    Heard heard(&watcher);

    // A failed renewal elsewhere reaches the watcher's health display.
    QVERIFY(renewer->recordRenewalOutcome(QStringLiteral("Acme"), QStringLiteral("xero"), RenewalCause::NeedsReconnect,
                                          QStringLiteral("invalid_grant"), &error));
    // A renewal record alone is reported as a change to that client, with nothing else named.
    QTRY_COMPARE_WITH_TIMEOUT(heard.names(), QStringList{QStringLiteral("Acme")}, 2000);
    QVERIFY(watcher.lastRenewal(QStringLiteral("Acme"), QStringLiteral("xero")).has_value());
    QCOMPARE(watcher.lastRenewal(QStringLiteral("Acme"), QStringLiteral("xero"))->cause, RenewalCause::NeedsReconnect);

    // So does a new refresh token's receipt, which ends the failure.
    QVERIFY(renewer->mergeServices(
        QStringLiteral("Acme"), {{QStringLiteral("xero"), testdata::fullCredential(QStringLiteral("new"))}}, &error));
    QTRY_VERIFY_WITH_TIMEOUT(watcher.refreshTokenTime(QStringLiteral("Acme"), QStringLiteral("xero")).isValid(), 2000);
    // Uses the default QTRY timeout; the record must still be there with its failure time cleared.
    QTRY_VERIFY(!watcher.lastRenewal(QStringLiteral("Acme"), QStringLiteral("xero"))->failingSince.isValid());

    // The key is not in the list: its own signal, no reload. A lease is
    // nothing a view shows.
    QVERIFY(renewer->setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake"), &error));
    // The key change is expected exactly once, with no reload.
    QTRY_COMPARE_WITH_TIMEOUT(heard.key.count(), 1, 2000);
    heard.clear();
    ClientProfile current;
    QCOMPARE(renewer->takeRenewalLease(QStringLiteral("Acme"), QStringLiteral("xero"), QStringLiteral("h"), 60000,
                                       &current, &error),
             CredentialStore::LeaseState::Taken);
    // After the lease is taken, a look must bring no signal of any kind, including the key signal.
    QVERIFY(watcher.checkForChanges(&error));
    QVERIFY(!heard.some.wait(600));
    QCOMPARE(heard.all.count() + heard.some.count() + heard.key.count(), 0);
    compareWithFile(watcher);
}

// Renewals of many clients recorded elsewhere between two looks arrive in
// one, each client's records its own, and the others' records stay.
void tst_ChangeFeed::manyRecordsArriveInOneLook()
{
    OPEN_OR_SKIP(watcher);
    watcher.setWatchInterval(0);
    QString error;
    auto renewer = other();
    QStringList names{QStringLiteral("Kept")};
    // 301 names in all; zero padding to width 3 (index 7 gives "Client 007") makes string order
    // match index order, so the sorted names from Heard can equal names.mid(1).
    for (int index = 0; index < 300; ++index) // more than one statement names
        names.append(QStringLiteral("Client %1").arg(index, 3, 10, QLatin1Char('0')));
    QVERIFY2(renewer->updateClients(
                 names,
                 [](ClientProfile &stored, bool, QString *) {
                     // Each client gets a credential built from its own name; returning true lets
                     // the update go ahead.
                     stored.services.insert(QStringLiteral("xero"), testdata::credential(stored.name));
                     return true;
                 },
                 &error),
             qPrintable(error));
    // "Kept" gets an older failure record, to check that the later batch for the other clients
    // leaves it alone.
    QVERIFY(renewer->recordRenewalOutcome(QStringLiteral("Kept"), QStringLiteral("xero"), RenewalCause::NeedsReconnect,
                                          QStringLiteral("invalid_grant"), &error));
    // The first look brings in all 301 clients.
    QVERIFY2(watcher.checkForChanges(&error), qPrintable(error));
    QCOMPARE(watcher.clients().size(), names.size());

    const QStringList renewed = names.mid(1);
    for (const QString &name : renewed)
        QVERIFY(renewer->recordRenewalOutcome(name, QStringLiteral("xero"), RenewalCause::Temporary,
                                              QStringLiteral("503 from %1").arg(name), &error));
    Heard heard(&watcher);
    QVERIFY2(watcher.checkForChanges(&error), qPrintable(error));
    // Even 300 changed clients in one look arrive by name, without a full reload.
    QCOMPARE(heard.all.count(), 0);
    QCOMPARE(heard.names(), renewed);
    for (const QString &name : renewed) {
        const std::optional<CredentialStore::RenewalRecord> record = watcher.lastRenewal(name, QStringLiteral("xero"));
        QVERIFY2(record && record->cause == RenewalCause::Temporary
                     && record->message == QStringLiteral("503 from %1").arg(name),
                 qPrintable(name));
    }
    QCOMPARE(watcher.lastRenewal(QStringLiteral("Kept"), QStringLiteral("xero"))->cause, RenewalCause::NeedsReconnect);
}

void tst_ChangeFeed::prunedFeedReadsEverything()
{
    OPEN_OR_SKIP(watcher);
    QString error;
    watcher.setWatchInterval(0);
    auto writer = other();
    // Twenty writes over seven clients (i % 7 gives Client 0 to Client 6), so the feed holds
    // several revisions per client.
    for (int i = 0; i < 20; ++i)
        QVERIFY(writer->mergeServices(QStringLiteral("Client %1").arg(i % 7),
                                      {{QStringLiteral("xero"), testdata::credential(QString::number(i))}}, &error));
    // Pruned past the watcher's point, as writers do with changes everyone
    // has long read.
    const bool postgres = m_db.address().startsWith(QLatin1String("postgresql:"));
    // Keeps only the last three revisions, so the watcher's position, set when it opened, falls
    // behind what the feed still holds. PostgreSQL also records the cut in
    // store_feed.pruned_through; the SQLite branch only deletes rows.
    QVERIFY(raw(
        postgres
            ? QStringLiteral("UPDATE store_feed SET pruned_through = (SELECT max(revision) - 3 FROM store_changes); "
                             "DELETE FROM store_changes WHERE revision <= (SELECT pruned_through FROM store_feed)")
            : QStringLiteral(
                "DELETE FROM store_changes WHERE revision <= (SELECT max(revision) - 3 FROM store_changes)")));
    Heard heard(&watcher);
    QVERIFY2(watcher.checkForChanges(&error), qPrintable(error));
    // The gap the feed cannot account for causes exactly one full reload.
    QCOMPARE(heard.all.count(), 1);
    compareWithFile(watcher);

    // From there on, piece by piece again.
    heard.clear();
    // After the reload the watcher is up to date, so a single removal arrives by name alone.
    QVERIFY(writer->removeClient(QStringLiteral("Client 3"), &error));
    QVERIFY2(watcher.checkForChanges(&error), qPrintable(error));
    QCOMPARE(heard.all.count(), 0);
    QCOMPARE(heard.names(), QStringList{QStringLiteral("Client 3")});
    compareWithFile(watcher);
}

void tst_ChangeFeed::writeWithoutTheTriggersIsNoticed_data()
{
    QTest::addColumn<bool>("postgres");
    QTest::addColumn<QString>("sql");
    // True in every row except the replica session, where the feed's triggers still record the
    // insert. TRUNCATE fires no row-level triggers in PostgreSQL.
    QTest::addColumn<bool>("reload");
    QTest::newRow("sqlite, triggers dropped")
        << false
        << QStringLiteral("DROP TRIGGER credentials_revision_insert; DROP TRIGGER credentials_revision_delete; "
                          "INSERT INTO credentials (client_name, service_name, client_id) VALUES ('Tool', 'xero', 'x')")
        << true;
    QTest::newRow("postgresql, triggers dropped")
        << true
        << QStringLiteral("DROP TRIGGER credentials_feed ON credentials; "
                          "INSERT INTO credentials (client_name, service_name, client_id) VALUES ('Tool', 'xero', 'x')")
        << true;
    QTest::newRow("postgresql, triggers disabled")
        << true
        << QStringLiteral("ALTER TABLE credentials DISABLE TRIGGER USER; "
                          "INSERT INTO credentials (client_name, service_name, client_id) VALUES ('Tool', 'xero', 'x')")
        << true;
    // Replication sessions skip ordinary triggers; the feed's fire anyway.
    QTest::newRow("postgresql, replica session")
        << true
        << QStringLiteral("SET session_replication_role = replica; "
                          "INSERT INTO credentials (client_name, service_name, client_id) VALUES ('Tool', 'xero', 'x')")
        << false;
    QTest::newRow("postgresql, truncated") << true << QStringLiteral("TRUNCATE credentials") << true;
}

void tst_ChangeFeed::writeWithoutTheTriggersIsNoticed()
{
    // Fetched before OPEN_OR_SKIP, which fetches postgres through address().
    QFETCH(QString, sql);
    QFETCH(bool, reload);
    OPEN_OR_SKIP(watcher);
    QString error;
    // Gives the table a row, so the truncate row has something to remove.
    QVERIFY(watcher.mergeServices(QStringLiteral("Acme"),
                                  {{QStringLiteral("qbo"), testdata::credential(QStringLiteral("a"))}}, &error));
    Heard heard(&watcher);
    QVERIFY(raw(sql));
    // Either signal will do here; the next check decides which kind was expected.
    QTRY_VERIFY_WITH_TIMEOUT(heard.all.count() + heard.some.count() > 0, 5000);
    QCOMPARE(heard.all.count() > 0, reload);
    compareWithFile(watcher);

    // The watcher put its feed back: the next write arrives by name again.
    if (m_db.address().startsWith(QLatin1String("postgresql:")))
        raw(QStringLiteral("ALTER TABLE credentials ENABLE ALWAYS TRIGGER USER"));
    heard.clear();
    auto writer = other();
    QVERIFY(writer->mergeServices(QStringLiteral("Later"),
                                  {{QStringLiteral("xero"), testdata::credential(QStringLiteral("l"))}}, &error));
    // The write must arrive by name, which shows the feed works again after the raw SQL.
    QTRY_COMPARE_WITH_TIMEOUT(heard.names(), QStringList{QStringLiteral("Later")}, 5000);
    QCOMPARE(heard.all.count(), 0);
    compareWithFile(watcher);
}

void tst_ChangeFeed::writersPruneTheFeed()
{
    // SQLite's writers prune as the revision passes; a store asleep across
    // that reads everything when it wakes, and one opened later reads right.
    m_db.emptyAddress(false);
    CredentialStore asleep;
    asleep.setWatchInterval(0);
    QString error;
    QVERIFY(asleep.loadFromFile(m_db.address(), &error));
    auto writer = other();
    QStringList names;
    for (int i = 0; i < 1500; ++i)
        names << QStringLiteral("Client %1").arg(i);
    // Each call writes one qbo credential per client, 1500 clients at once, with clientId set to
    // the given value.
    const auto import = [&](const QString &value) {
        return writer->updateClients(
            names,
            [&value](ClientProfile &stored, bool, QString *) {
                skills::ServiceCredential set;
                set.clientId = value;
                stored.services.insert(QStringLiteral("qbo"), set);
                return true;
            },
            &error);
    };
    QVERIFY(import(QStringLiteral("first")));
    // Moves every feed row's changed_at back 3600 so the next import finds them old enough to
    // prune.
    QVERIFY(raw(QStringLiteral("UPDATE store_changes SET changed_at = changed_at - 3600")));
    QVERIFY(import(QStringLiteral("second")));
    QVERIFY(writer->mergeServices(QStringLiteral("Last"),
                                  {{QStringLiteral("xero"), testdata::credential(QStringLiteral("l"))}}, &error));

    // A separately named connection reads the feed rows without touching the stores' connections.
    QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("count"));
    database.setDatabaseName(m_db.address());
    QVERIFY(database.open());
    QSqlQuery count(database);
    QVERIFY(count.exec(QStringLiteral("SELECT min(revision), max(revision) FROM store_changes")) && count.next());
    // A lowest remaining revision above 1 shows that early feed rows were deleted.
    QVERIFY2(count.value(0).toLongLong() > 1, "nothing was pruned");
    QVERIFY(count.value(1).toLongLong() > 4500);
    // Query, close, handle, then removeDatabase, in that order: Qt warns if a connection is
    // removed while a QSqlDatabase still refers to it.
    count.finish();
    database.close();
    database = QSqlDatabase();
    QSqlDatabase::removeDatabase(QStringLiteral("count"));

    Heard heard(&asleep);
    QVERIFY(asleep.checkForChanges(&error));
    // The store that slept through the pruning reads everything once.
    QCOMPARE(heard.all.count(), 1);
    compareWithFile(asleep);
}

// No GUI, but the core event loop still runs inside QTRY waits and QSignalSpy::wait, which is how
// the watcher's timer and signals get through.
QTEST_GUILESS_MAIN(tst_ChangeFeed)
#include "tst_changefeed.moc"
