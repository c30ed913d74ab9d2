/*
 * Tests CredentialStore against a real SQLite file in a fresh temporary directory per test. The
 * tests cover creating the file, directories and schema with their permission bits, upgrading an
 * older seven-column table, ordering, writes with their rollback and signal rules, renewal leases,
 * the API key slot, and the ways opening and writing can fail. RawDatabase opens a second,
 * separate connection to the same file and plays the part of another program: it plants old
 * schemas, triggers, locks and dropped tables, and reads back what actually reached disk. Many
 * tests also load a second CredentialStore on the same path, so each write is checked both in the
 * writer's cached list and in a fresh load.
 */
#include "skills/store/credentialstore.h"
#include "tests/support/credentialbuilders.h"
#include "tests/support/credentialprinting.h"
#include "tests/support/testenvironment.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <memory>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;
using testdata::clientNames;
using testdata::credential;

namespace {

// The credentials columns in cid order after creation or upgrade: the first seven match
// kSevenColumnTable, and the rest are added by the upgrade in this order, so access_token is the
// first one it adds.
const QStringList kFullColumns = {
    QStringLiteral("client_name"),   QStringLiteral("service_name"),  QStringLiteral("client_id"),
    QStringLiteral("client_secret"), QStringLiteral("refresh_token"), QStringLiteral("region"),
    QStringLiteral("environment"),   QStringLiteral("access_token"),  QStringLiteral("expires_at"),
    QStringLiteral("tenant_id"),     QStringLiteral("scope"),         QStringLiteral("token_type"),
    QStringLiteral("id_token"),      QStringLiteral("endpoint"),      QStringLiteral("realm_id")};

// The older layout, without the token columns and without the api_keys table; tests plant it so
// that loadFromFile has to upgrade it.
const QString kSevenColumnTable =
    QStringLiteral("CREATE TABLE credentials ( client_name TEXT NOT NULL, service_name TEXT NOT NULL, client_id TEXT, "
                   "client_secret TEXT, refresh_token TEXT, region TEXT, environment TEXT, "
                   "PRIMARY KEY(client_name, service_name))");

/*! A second, independent connection to a database file: what another program
 *  (or a tool) sees and does while the store under test has the file open. */
class RawDatabase
{
public:
    // Each instance registers its connection under its own name from the counter, because
    // QSqlDatabase connection names are process-wide and several RawDatabase objects, or a store,
    // may be open at once. A failed open is not reported here; it shows up at the first exec or
    // rows call.
    explicit RawDatabase(const QString &path)
        : m_name(QStringLiteral("raw-%1").arg(++s_counter))
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.open();
    }
    ~RawDatabase()
    {
        // Passing false stops database() from opening the connection again just to close it;
        // closing before removeDatabase releases the file, and removeDatabase then frees the name.
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    // A copy would close and remove the same connection name a second time.
    RawDatabase(const RawDatabase &) = delete;
    RawDatabase &operator=(const RawDatabase &) = delete;

    // Returns false and logs the driver's message, so a failing QVERIFY(raw.exec(...)) during
    // setup shows why it failed.
    bool exec(const QString &sql)
    {
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        const bool ok = query.exec(sql);
        if (!ok)
            qWarning("raw SQL failed: %s", qPrintable(query.lastError().text()));
        return ok;
    }
    // Every value is read as a string, and NULL is shown as <null> so it stays distinct from an
    // empty string. A failed query returns a single row that holds the error text, so a comparison
    // against the expected rows fails with the cause visible.
    QList<QStringList> rows(const QString &sql)
    {
        QList<QStringList> result;
        QSqlQuery query(QSqlDatabase::database(m_name, false));
        if (!query.exec(sql))
            return {{QStringLiteral("<failed: %1>").arg(query.lastError().text())}};
        while (query.next()) {
            QStringList row;
            for (int i = 0; i < query.record().count(); ++i)
                row << (query.isNull(i) ? QStringLiteral("<null>") : query.value(i).toString());
            result << row;
        }
        return result;
    }
    // Returns the first column of each row; for example, SELECT COUNT(*) on an empty table gives
    // {"0"}.
    QStringList column(const QString &sql)
    {
        QStringList result;
        for (const QStringList &row : rows(sql))
            result << row.value(0);
        return result;
    }

private:
    static int s_counter;
    QString m_name;
};
int RawDatabase::s_counter = 0;

// Each set is built as credential(key + "-id"), so a test can recognize a set this helper wrote;
// mergeKeepsSetsStoredByAnotherProgram, for instance, expects the untouched set to equal
// credential("qbo-id").
ClientProfile profile(const QString &name, const QStringList &serviceKeys)
{
    ClientProfile p;
    p.name = name;
    for (const QString &key : serviceKeys)
        p.services.insert(key, credential(key + QStringLiteral("-id")));
    return p;
}

// SQLite refuses to write a file whose header's "write version" (byte 18) is
// above 2, whoever the process runs as; file permissions would not stop root.
// The read version (byte 19) stays as it is, so the file can still be read.
void makeReadOnly(const QString &path)
{
    // QVERIFY and QCOMPARE inside this void helper return only from the helper; the failure is
    // still recorded, and the calling test goes on.
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.seek(18));
    QCOMPARE(file.write(QByteArray("\x03", 1)), qint64(1));
}

// Masking keeps only the owner, group and other rwx bits and drops the ReadUser/WriteUser-style
// flags that QFileInfo also reports, so modes compare as plain permission sets.
QFile::Permissions modeOf(const QString &path)
{
    return QFileInfo(path).permissions()
        & (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::WriteGroup
           | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther | QFile::ExeOther);
}

} // namespace

class tst_CredentialStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();

    void createsDirectoriesFileAndFullSchema();
    void keepsModeOfExistingFile();
    void teamDirectoryKeepsNewFilesGroupWritable();
    void upgradesSevenColumnTable();
    void ordersClientsAndServicesByCodeUnit();
    void addOrUpdateReplacesExactlyTheGivenSets();
    void storesTrimmedNameAndExactValues();
    void refusesBlankClientName();
    void mergeKeepsSetsStoredByAnotherProgram();
    void updateClientRollsBackWhenChangeFails();
    void failedInsertRollsBackWholeWrite();
    void removeClient();
    void clearSignalsOnlyWhenListWasNotEmpty();
    void storeChangedOncePerWriteOfSets();
    void aRenewerThatLostItsLeaseStoresNothing();
    void lookupsIgnoreLetterCase();
    void apiKeySlot();
    void apiKeyRefusals_data();
    void apiKeyRefusals();
    void openFailures_data();
    void openFailures();
    void closedStoreRefusesWritesAndAnswersFromOldList();
    void readOnlyDatabaseRefusesWrites();
    void readOnlySchemaUpgradeFails_data();
    void readOnlySchemaUpgradeFails();
    void missingTableIsReported();
    void lockedDatabaseFailsAfterBusyTimeout();
    void twoStoresShareOneFile();

private:
    // Every file a test touches lives under the per-test temporary directory.
    QString path(const QString &relative = QStringLiteral("credentials.sqlite")) const
    {
        return m_dir->filePath(relative);
    }
    // Recreated in init before each test; resetting the pointer destroys the previous
    // QTemporaryDir, which removes its directory and files.
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_CredentialStore::init()
{
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_CredentialStore::createsDirectoriesFileAndFullSchema()
{
    // Two directory levels are missing, and loadFromFile has to create both.
    const QString file = path(QStringLiteral("one/two/credentials.sqlite"));
    // Read before opening, to show that the store leaves the directory that already existed alone.
    const QFile::Permissions parentMode = modeOf(m_dir->path());
    CredentialStore store;
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    QString error;
    QVERIFY2(store.loadFromFile(file, &error), qPrintable(error));
    QVERIFY(error.isEmpty());
    // Loading a new, empty file counts as a load and signals once.
    QCOMPARE(changed.count(), 1);
    QVERIFY(store.clients().isEmpty());
    // databasePath holds the absolute form of the path that was given.
    QCOMPARE(store.databasePath(), QFileInfo(file).absoluteFilePath());

    // The new directories get owner-only rwx and the new file owner-only read/write, while the
    // temporary parent keeps the mode it had.
    const QFile::Permissions privateDir = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner;
    QCOMPARE(modeOf(path(QStringLiteral("one"))), privateDir);
    QCOMPARE(modeOf(path(QStringLiteral("one/two"))), privateDir);
    QCOMPARE(modeOf(file), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(modeOf(m_dir->path()), parentMode);

    RawDatabase raw(file);
    // The schema is read over the other connection, so it is checked as stored on disk, not as the
    // store sees it.
    QCOMPARE(raw.column(QStringLiteral("SELECT name FROM pragma_table_info('credentials') ORDER BY cid")),
             kFullColumns);
    QCOMPARE(raw.column(QStringLiteral("SELECT name FROM pragma_table_info('api_keys') ORDER BY cid")),
             (QStringList{QStringLiteral("id"), QStringLiteral("api_key"), QStringLiteral("created_at")}));
}

void tst_CredentialStore::keepsModeOfExistingFile()
{
    {
        // The inner scope closes the raw connection before the store opens the file.
        RawDatabase raw(path());
        QVERIFY(raw.exec(kSevenColumnTable));
    }
    // rw-r--r-- is not the mode the store gives a new file, so finding it unchanged shows that an
    // existing file is left as it was.
    const QFile::Permissions shared = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther;
    QVERIFY(QFile::setPermissions(path(), shared));
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(path(), &error), qPrintable(error));
    QCOMPARE(modeOf(path()), shared);
}

// An administrator's shared config/ (group-writable, setgid): a database
// recreated there after a restore must stay usable by the whole group, whatever
// the umask of the operator who happens to start a program first.
void tst_CredentialStore::teamDirectoryKeepsNewFilesGroupWritable()
{
    const QString team = path(QStringLiteral("config"));
    QVERIFY(QDir().mkdir(team));
    // 02770 means group rwx plus the setgid bit: the team-directory pattern that the rest of this
    // test relies on.
    QCOMPARE(::chmod(QFile::encodeName(team).constData(), 02770), 0);
    // A umask of 022 strips group write from ordinary creations, so any group-writable result must
    // come from the store. The umask is restored right after the call, before a QVERIFY could
    // return early and leave 022 in place for later tests.
    const mode_t previous = ::umask(022);

    CredentialStore store;
    QString error;
    const bool opened = store.loadFromFile(team + QStringLiteral("/sub/credentials.sqlite"), &error);
    ::umask(previous);
    QVERIFY2(opened, qPrintable(error));

    const QFile::Permissions groupRw = QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::WriteGroup;
    QCOMPARE(modeOf(team + QStringLiteral("/sub/credentials.sqlite")), groupRw);
    // The new sub directory also gets group rwx, so other members can create files in it.
    QCOMPARE(modeOf(team + QStringLiteral("/sub")), groupRw | QFile::ExeOwner | QFile::ExeGroup);
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(team + QStringLiteral("/sub")).constData(), &info), 0);
    // By POSIX rules, setgid on the new directory makes files created inside it later take the
    // directory's group.
    QVERIFY(info.st_mode & S_ISGID);

    // A group-writable directory without the setgid bit is not a team's.
    const QString loose = path(QStringLiteral("loose"));
    QVERIFY(QDir().mkdir(loose));
    // 0770 is group-writable but lacks setgid, so a file created inside gets the owner-only mode.
    QCOMPARE(::chmod(QFile::encodeName(loose).constData(), 0770), 0);
    CredentialStore own;
    QVERIFY2(own.loadFromFile(loose + QStringLiteral("/credentials.sqlite"), &error), qPrintable(error));
    QCOMPARE(modeOf(loose + QStringLiteral("/credentials.sqlite")), QFile::ReadOwner | QFile::WriteOwner);
}

void tst_CredentialStore::upgradesSevenColumnTable()
{
    {
        RawDatabase raw(path());
        QVERIFY(raw.exec(kSevenColumnTable));
        // Three rows are planted: a complete one, one with an empty client name, and one with only
        // a client name and an empty service name.
        QVERIFY(raw.exec(
            QStringLiteral("INSERT INTO credentials VALUES ('Acme', 'xero', 'id', 'secret', 'rt', 'eu', 'sandbox')")));
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO credentials VALUES ('', 'xero', 'orphan', 's', '', '', '')")));
        QVERIFY(raw.exec(QStringLiteral("INSERT INTO credentials (client_name, service_name) VALUES ('Lone', '')")));
    }

    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(path(), &error), qPrintable(error));

    ServiceCredential expected;
    expected.clientId = QStringLiteral("id");
    expected.clientSecret = QStringLiteral("secret");
    expected.refreshToken = QStringLiteral("rt");
    expected.region = QStringLiteral("eu");
    expected.environment = QStringLiteral("sandbox");
    // The row with an empty client name is dropped. Lone appears as a client with no sets because
    // its only row has an empty service name.
    QCOMPARE(clientNames(store.clients()), (QStringList{QStringLiteral("Acme"), QStringLiteral("Lone")}));
    QCOMPARE(store.clients().at(0).services.value(QStringLiteral("xero")), expected);
    QCOMPARE(store.clients().at(0).services.size(), 1);
    QVERIFY(store.clients().at(1).services.isEmpty());

    {
        RawDatabase raw(path());
        QCOMPARE(raw.column(QStringLiteral("SELECT name FROM pragma_table_info('credentials') ORDER BY cid")),
                 kFullColumns);
    }

    // A second opening finds every column present and adds nothing.
    CredentialStore again;
    QVERIFY2(again.loadFromFile(path(), &error), qPrintable(error));
    // Reopening the first store on the already upgraded file also succeeds.
    QVERIFY2(store.loadFromFile(path(), &error), qPrintable(error));
    RawDatabase raw(path());
    QCOMPARE(raw.column(QStringLiteral("SELECT name FROM pragma_table_info('credentials') ORDER BY cid")),
             kFullColumns);
}

void tst_CredentialStore::ordersClientsAndServicesByCodeUnit()
{
    CredentialStore store;
    QString error;
    QVERIFY(store.loadFromFile(path(), &error));
    // The names are inserted out of order and in mixed case. Ordering is by UTF-16 code unit, so
    // capitals sort before lowercase and acme comes last, after Zeta.
    for (const QString &name : {QStringLiteral("acme"), QStringLiteral("Zeta"), QStringLiteral("Beta")})
        QVERIFY2(store.addOrUpdateClient(profile(name, {QStringLiteral("xero")}), &error), qPrintable(error));
    // Rewriting Beta with three keys, one of them capitalized, checks that service order follows
    // the same rule: the capitalized key sorts first.
    QVERIFY2(store.addOrUpdateClient(profile(QStringLiteral("Beta"),
                                             {QStringLiteral("xero"), QStringLiteral("Deputy"), QStringLiteral("qbo")}),
                                     &error),
             qPrintable(error));

    const QStringList expectedNames{QStringLiteral("Beta"), QStringLiteral("Zeta"), QStringLiteral("acme")};
    const QStringList expectedKeys{QStringLiteral("Deputy"), QStringLiteral("qbo"), QStringLiteral("xero")};
    QCOMPARE(clientNames(store.clients()), expectedNames);
    QCOMPARE(store.servicesForClient(QStringLiteral("Beta")), expectedKeys);

    // A fresh reader must build the same order from the file, and its servicesForClient matches
    // beta to Beta regardless of letter case.
    CredentialStore reader;
    QVERIFY(reader.loadFromFile(path(), &error));
    QCOMPARE(clientNames(reader.clients()), expectedNames);
    QCOMPARE(reader.servicesForClient(QStringLiteral("beta")), expectedKeys);
}

void tst_CredentialStore::addOrUpdateReplacesExactlyTheGivenSets()
{
    CredentialStore store;
    QString error;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero"), QStringLiteral("deputy")}),
                                    &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Other"), {QStringLiteral("qbo")}), &error));

    // The spy is attached after setup, so only the replacing write is counted; its argument lists
    // the names of the changed clients.
    QSignalSpy changed(&store, &CredentialStore::clientsChanged);
    // Writing Acme with a single set drops its other set instead of merging with it; Other is not
    // touched and is not named in the signal.
    QVERIFY2(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error),
             qPrintable(error));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(changed.first().first().toStringList(), QStringList{QStringLiteral("Acme")});
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});

    // No sets at all: the client's rows go and the client with them.
    QVERIFY2(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {}), &error), qPrintable(error));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(clientNames(store.clients()), QStringList{QStringLiteral("Other")});
    RawDatabase raw(path());
    // On disk only Other's row remains, so dropping the last set removed the client's rows from
    // the file as well.
    QCOMPARE(raw.column(QStringLiteral("SELECT client_name || '/' || service_name FROM credentials")),
             QStringList{QStringLiteral("Other/qbo")});
}

void tst_CredentialStore::storesTrimmedNameAndExactValues()
{
    // The values are chosen to break naive handling: surrounding blanks, quotes and SQL text,
    // non-ASCII letters and a four-byte character, and a tab-padded region. All must round-trip
    // unchanged.
    ServiceCredential odd;
    odd.clientId = QStringLiteral("  id with blanks  ");
    odd.clientSecret = QStringLiteral("fake'secret\"; DROP TABLE credentials; --");
    odd.refreshToken = QStringLiteral("r\u00e9fresh \u00fc\u00df \u20ac \U0001F511");
    odd.accessToken = QStringLiteral("a;b;c");
    odd.expiresAt = QStringLiteral("2030-01-02T03:04:05Z");
    odd.tenantId = QStringLiteral("tenant");
    odd.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    odd.tokenType = QStringLiteral("Bearer");
    odd.idToken = QStringLiteral("id.token.value");
    odd.region = QStringLiteral("\teu\t");
    odd.environment = QStringLiteral("sandbox");
    odd.endpoint = QStringLiteral("https://example.invalid/api");
    odd.realmId = QStringLiteral("1234");

    ClientProfile client;
    // Only the client name is trimmed. The service key keeps its blanks and sorts before the other
    // key because a space is below any letter.
    client.name = QStringLiteral("  Acme \t");
    const QString oddKey = QStringLiteral("x'; DELETE FROM credentials; --");
    client.services.insert(oddKey, odd);
    client.services.insert(QStringLiteral(" Xero "), credential(QStringLiteral("plain")));

    CredentialStore store;
    QString error;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY2(store.addOrUpdateClient(client, &error), qPrintable(error));

    CredentialStore reader;
    QVERIFY(reader.loadFromFile(path(), &error));
    // The writer's cached list and a fresh load from the file must agree on the trimmed name and
    // the exact values.
    for (const CredentialStore *s : {&store, &reader}) {
        QCOMPARE(clientNames(s->clients()), QStringList{QStringLiteral("Acme")});
        const ClientProfile stored = s->clients().constFirst();
        QCOMPARE(stored.services.keys(), (QStringList{QStringLiteral(" Xero "), oddKey}));
        QCOMPARE(stored.services.value(oddKey), odd);
    }
    RawDatabase raw(path());
    // DISTINCT confirms that every row of the client was stored under the trimmed name.
    QCOMPARE(raw.column(QStringLiteral("SELECT DISTINCT client_name FROM credentials")),
             QStringList{QStringLiteral("Acme")});
}

void tst_CredentialStore::refusesBlankClientName()
{
    CredentialStore store;
    QString error;
    QVERIFY(store.loadFromFile(path(), &error));
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // A name made only of blanks is empty after trimming and is refused.
    QVERIFY(!store.addOrUpdateClient(profile(QStringLiteral(" \t "), {QStringLiteral("xero")}), &error));
    QCOMPARE(error, QStringLiteral("Client name cannot be empty"));
    error.clear();
    // mergeServices refuses a null name with the same message.
    QVERIFY(!store.mergeServices(QString(), {{QStringLiteral("xero"), credential(QStringLiteral("x"))}}, &error));
    QCOMPARE(error, QStringLiteral("Client name cannot be empty"));
    // Both refusals happen before anything is written or signalled.
    QCOMPARE(changed.count(), 0);
    RawDatabase raw(path());
    QCOMPARE(raw.column(QStringLiteral("SELECT COUNT(*) FROM credentials")), QStringList{QStringLiteral("0")});
}

void tst_CredentialStore::mergeKeepsSetsStoredByAnotherProgram()
{
    QString error;
    CredentialStore setup; // opened before the other program wrote: its list is stale
    QVERIFY(setup.loadFromFile(path(), &error));
    {
        CredentialStore connector;
        QVERIFY(connector.loadFromFile(path(), &error));
        // The inner store writes two sets and is destroyed at the end of the scope, so setup never
        // hears of them.
        QVERIFY(connector.addOrUpdateClient(
            profile(QStringLiteral("Acme"), {QStringLiteral("qbo"), QStringLiteral("xero")}), &error));
    }
    QVERIFY(setup.clients().isEmpty());

    QSignalSpy reloaded(&setup, &CredentialStore::reloaded);
    QSignalSpy changed(&setup, &CredentialStore::clientsChanged);
    const ServiceCredential newXero = credential(QStringLiteral("new-xero"));
    // The padded name is trimmed to Acme. The merge reads the file first, so it adds to the two
    // stored sets instead of writing over them from setup's stale, empty list.
    QVERIFY2(setup.mergeServices(QStringLiteral(" Acme "), {{QStringLiteral("xero"), newXero}}, &error),
             qPrintable(error));
    // Taking in the other program's rows and the merge itself are announced by a single signal,
    // either reloaded or clientsChanged.
    QCOMPARE(reloaded.count() + changed.count(), 1);
    const ClientProfile *acme = setup.findClient(QStringLiteral("Acme"));
    QVERIFY(acme);
    QCOMPARE(acme->name, QStringLiteral("Acme"));
    QCOMPARE(acme->services.keys(), (QStringList{QStringLiteral("qbo"), QStringLiteral("xero")}));
    // The set the merge did not name keeps the value the other store wrote.
    QCOMPARE(acme->services.value(QStringLiteral("qbo")), credential(QStringLiteral("qbo-id")));
    QCOMPARE(acme->services.value(QStringLiteral("xero")), newXero);

    // The name matches exactly: "acme" is another client, created on merge.
    QVERIFY2(setup.mergeServices(QStringLiteral("acme"), {{QStringLiteral("deputy"), credential(QStringLiteral("d"))}},
                                 &error),
             qPrintable(error));
    // Acme sorts before acme in code-unit order, and Acme still has its two sets.
    QCOMPARE(clientNames(setup.clients()), (QStringList{QStringLiteral("Acme"), QStringLiteral("acme")}));
    QCOMPARE(setup.servicesForClient(QStringLiteral("Acme")).size(), 2);

    // updateClient tells the change whether the client had rows.
    QList<bool> seen;
    // This change records the exists flag and accepts without editing the profile.
    const auto record = [&seen](ClientProfile &, bool exists, QString *) {
        seen << exists;
        return true;
    };
    QVERIFY(setup.updateClient(QStringLiteral("acme"), record, &error));
    // For a name with no rows, updateClient still calls the change, with exists set to false; an
    // unchanged empty profile adds no client, as the list check after it shows.
    QVERIFY(setup.updateClient(QStringLiteral("nobody"), record, &error));
    QCOMPARE(seen, (QList<bool>{true, false}));
    QCOMPARE(clientNames(setup.clients()), (QStringList{QStringLiteral("Acme"), QStringLiteral("acme")}));
}

void tst_CredentialStore::updateClientRollsBackWhenChangeFails()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo"), QStringLiteral("xero")}),
                                    &error));
    const QList<ClientProfile> before = store.clients();

    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // The change edits the profile and then refuses; none of its edits may reach the list or the
    // file.
    const bool ok = store.updateClient(
        QStringLiteral("Acme"),
        [](ClientProfile &stored, bool, QString *message) {
            stored.services.clear();
            stored.services.insert(QStringLiteral("deputy"), credential(QStringLiteral("d")));
            *message = QStringLiteral("change refused");
            return false;
        },
        &error);
    QVERIFY(!ok);
    QCOMPARE(error, QStringLiteral("change refused"));
    QCOMPARE(changed.count(), 0);
    // The cached list is restored exactly, not merely left unsignalled.
    QCOMPARE(store.clients(), before);

    CredentialStore reader;
    QVERIFY(reader.loadFromFile(path(), &error));
    QCOMPARE(reader.clients(), before);
    // The transaction was really ended: the next write goes through.
    QVERIFY2(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("deputy"), credential(QStringLiteral("d"))}},
                                 &error),
             qPrintable(error));
    // The two earlier sets plus the merged one make three, which shows that the merge ran in a
    // fresh transaction and kept the earlier sets.
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")).size(), 3);
}

void tst_CredentialStore::failedInsertRollsBackWholeWrite()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("old")}), &error));
    const QList<ClientProfile> before = store.clients();
    {
        RawDatabase raw(path());
        // A trigger planted over the other connection aborts any insert of a set named bad, so a
        // write of several rows fails partway through.
        QVERIFY(raw.exec(
            QStringLiteral("CREATE TRIGGER refuse BEFORE INSERT ON credentials "
                           "WHEN NEW.service_name = 'bad' BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END")));
    }

    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // "alpha" is inserted before "bad" fails; it must not survive either.
    QVERIFY(!store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("alpha"), QStringLiteral("bad")}),
                                     &error));
    // The message names the failing set and carries the trigger's text.
    QVERIFY2(error.startsWith(QStringLiteral("Failed to store bad credentials: refused by trigger")),
             qPrintable(error));
    error.clear();
    // The same trigger makes a merge fail with the same message prefix.
    QVERIFY(!store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("bad"), credential(QStringLiteral("b"))}},
                                 &error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to store bad credentials: ")), qPrintable(error));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store.clients(), before);

    // Only the original set remains on disk: the deletion of the old rows and the insert of alpha
    // were undone along with the failed insert.
    RawDatabase raw(path());
    QCOMPARE(raw.column(QStringLiteral("SELECT client_name || '/' || service_name FROM credentials")),
             QStringList{QStringLiteral("Acme/old")});
}

void tst_CredentialStore::removeClient()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo"), QStringLiteral("xero")}),
                                    &error));
    {
        CredentialStore other; // a write this store has not seen yet
        QVERIFY(other.loadFromFile(path(), &error));
        QVERIFY(other.addOrUpdateClient(profile(QStringLiteral("Late"), {QStringLiteral("xero")}), &error));
    }

    QSignalSpy reloaded(&store, &CredentialStore::reloaded);
    QSignalSpy changed(&store, &CredentialStore::clientsChanged);
    // A sentinel: a miss is reported through the return value and must leave the error string
    // untouched.
    error = QStringLiteral("untouched");
    // removeClient matches names exactly, so a different case or a leading blank is a miss.
    for (const QString &miss : {QStringLiteral("acme"), QStringLiteral(" Acme")}) {
        QVERIFY(!store.removeClient(miss, &error));
        QCOMPARE(error, QStringLiteral("untouched"));
    }
    // Nothing matched, yet the first miss read what the other store wrote
    // and told listeners; the second changed nothing and says nothing.
    QCOMPARE(reloaded.count() + changed.count(), 1);
    QCOMPARE(clientNames(store.clients()), (QStringList{QStringLiteral("Acme"), QStringLiteral("Late")}));

    QVERIFY(store.removeClient(QStringLiteral("Acme"), &error));
    QCOMPARE(reloaded.count() + changed.count(), 2);
    // The last clientsChanged names the removed client.
    QCOMPARE(changed.last().first().toStringList(), QStringList{QStringLiteral("Acme")});
    QCOMPARE(clientNames(store.clients()), QStringList{QStringLiteral("Late")});
    RawDatabase raw(path());
    // The row the other store wrote survives the removal.
    QCOMPARE(raw.column(QStringLiteral("SELECT client_name FROM credentials")), QStringList{QStringLiteral("Late")});
}

void tst_CredentialStore::clearSignalsOnlyWhenListWasNotEmpty()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // Clearing an already empty list is silent.
    store.clear();
    QCOMPARE(changed.count(), 0);

    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo")}), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Beta"), {QStringLiteral("qbo")}), &error));
    // The spy is reset so that only clear's signal is counted.
    changed.clear();
    store.clear();
    QCOMPARE(changed.count(), 1);
    QVERIFY(store.clients().isEmpty());
    // findClient answers from the cleared list, so it misses as well.
    QVERIFY(!store.findClient(QStringLiteral("Acme")));
    store.clear();
    QCOMPARE(changed.count(), 1);

    // The file was not touched; the next write brings the whole list back.
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Gamma"), {QStringLiteral("xero")}), &error));
    QCOMPARE(clientNames(store.clients()),
             (QStringList{QStringLiteral("Acme"), QStringLiteral("Beta"), QStringLiteral("Gamma")}));
}

// As a caller that knows only storeChanged() relies on it: once, synchronously,
// after every write of sets, its own or another program's, and never for the
// renewal records or the key alone.
void tst_CredentialStore::storeChangedOncePerWriteOfSets()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    QStringList seenInside;
    // With this as context object in the same thread, the slot runs directly inside the emit,
    // which is what lets it read the list.
    connect(&store, &CredentialStore::storeChanged, this, [&] {
        // Synchronous: the list already holds what was written.
        seenInside = store.servicesForClient(QStringLiteral("Acme"));
    });

    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo")}), &error));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(seenInside, QStringList{QStringLiteral("qbo")});
    QVERIFY(store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("xero"), credential(QStringLiteral("x"))}},
                                &error));
    QCOMPARE(changed.count(), 2);
    QCOMPARE(seenInside, (QStringList{QStringLiteral("qbo"), QStringLiteral("xero")}));
    error = QStringLiteral("untouched");
    // A miss still fires storeChanged, the third, even though it returns false and leaves error
    // alone.
    QVERIFY(!store.removeClient(QStringLiteral("Nobody"), &error)); // committed, matched no row
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(changed.count(), 3);

    // Renewal records and the API key are no write of sets.
    QVERIFY(store.recordRenewalOutcome(QStringLiteral("Acme"), QStringLiteral("xero"), skills::RenewalCause::Temporary,
                                       QStringLiteral("busy"), &error));
    // setAPIKey requires the store's prefix; apiKeyRefusals covers the keys it rejects.
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("fake-key-0123456789abcdef"), &error));
    QCOMPARE(changed.count(), 3);

    // Another program's write of sets, once it is taken in.
    {
        // The other store also records a renewal outcome, so only its write of sets should produce
        // a signal here.
        CredentialStore other;
        QVERIFY(other.loadFromFile(path(), &error));
        QVERIFY(other.addOrUpdateClient(profile(QStringLiteral("Beta"), {QStringLiteral("deputy")}), &error));
        QVERIFY(other.recordRenewalOutcome(QStringLiteral("Acme"), QStringLiteral("qbo"),
                                           skills::RenewalCause::Temporary, QStringLiteral("busy"), &error));
    }
    // checkForChanges takes in the other program's write: one signal for the new client, and none
    // for the renewal record.
    QVERIFY2(store.checkForChanges(&error), qPrintable(error));
    QCOMPARE(changed.count(), 4);
    QVERIFY(store.findClient(QStringLiteral("Beta")));
    // A second check that finds nothing new stays silent.
    QVERIFY2(store.checkForChanges(&error), qPrintable(error));
    QCOMPARE(changed.count(), 4);

    // An explicit reload signals even when nothing has changed since the last check.
    QVERIFY(store.reload(&error));
    QCOMPARE(changed.count(), 5);
}

// A renewer stopped past its lease (a laptop's sleep) while another took the
// set over: its late tokens, or its late failure, must not stand over what
// the other stored.
void tst_CredentialStore::aRenewerThatLostItsLeaseStoresNothing()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    ClientProfile acme = profile(QStringLiteral("Acme"), {QStringLiteral("xero")});
    acme.services[QStringLiteral("xero")].refreshToken = QStringLiteral("fake-refresh-0");
    QVERIFY(store.addOrUpdateClient(acme, &error));
    const QString xero = QStringLiteral("xero");
    // Builds a change that sets the named set's refresh token to the given value, so the token
    // left on disk shows whose write won.
    const auto withRefresh = [](const QString &token) {
        return [token](ClientProfile &stored, bool, QString *) {
            stored.services[QStringLiteral("xero")].refreshToken = token;
            return true;
        };
    };

    ClientProfile current;
    // A lease that has already run out when it is taken: the sleeper's.
    QCOMPARE(store.takeRenewalLease(QStringLiteral("Acme"), xero, QStringLiteral("sleeper"), 0, &current, &error),
             CredentialStore::LeaseState::Taken);
    // With a 0 ms lease, the sleeper's lease is over as soon as it is taken, so the awake holder
    // can take the same set at once; both calls report Taken.
    QCOMPARE(store.takeRenewalLease(QStringLiteral("Acme"), xero, QStringLiteral("awake"), 30000, &current, &error),
             CredentialStore::LeaseState::Taken);
    CredentialStore::RenewalEnd awake;
    awake.client = QStringLiteral("Acme");
    awake.service = xero;
    awake.holder = QStringLiteral("awake");
    awake.change = withRefresh(QStringLiteral("fake-refresh-2"));
    // The current holder's finish writes its token.
    QVERIFY(store.finishRenewals({awake}).constFirst().written);

    CredentialStore::RenewalEnd late = awake;
    late.holder = QStringLiteral("sleeper");
    late.change = withRefresh(QStringLiteral("fake-refresh-1"));
    // The sleeper finishes late with its own token; the set now has another holder, so nothing is
    // written and the result is marked leaseLost.
    const CredentialStore::EndResult tokens = store.finishRenewals({late}).constFirst();
    QVERIFY(!tokens.written && tokens.leaseLost);
    QVERIFY2(tokens.error.contains(QLatin1String("Another renewer took this set over")), qPrintable(tokens.error));
    // Clearing the change and giving a cause and message turns the call into a failure report,
    // which is refused for a lost lease too. Only the sleeper's result in this batch is checked.
    late.change = {};
    late.cause = skills::RenewalCause::Temporary;
    late.message = QStringLiteral("late failure");
    QVERIFY(store.finishRenewals({late, awake}).constFirst().leaseLost);

    CredentialStore reader;
    QVERIFY(reader.loadFromFile(path(), &error));
    // The token on disk is still the awake holder's.
    QVERIFY(reader.findClient(QStringLiteral("Acme"))->services.value(xero).refreshToken
            == QStringLiteral("fake-refresh-2"));
    // The last renewal record is the awake holder's success, not the sleeper's late failure.
    const std::optional<CredentialStore::RenewalRecord> last = reader.lastRenewal(QStringLiteral("Acme"), xero);
    QVERIFY(last && last->ok);
}

void tst_CredentialStore::lookupsIgnoreLetterCase()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("acme"), {QStringLiteral("deputy")}), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero"), QStringLiteral("qbo")}),
                                    &error));

    const ClientProfile *found = store.findClient(QStringLiteral("ACME"));
    QVERIFY(found);
    QCOMPARE(found->name, QStringLiteral("Acme"));
    // Even the exact name acme resolves to Acme: the default lookup ignores case and returns the
    // first match in list order, with no preference for an exact match.
    QCOMPARE(store.findClient(QStringLiteral("acme"))->name, QStringLiteral("Acme"));
    QCOMPARE(store.servicesForClient(QStringLiteral("aCmE")),
             (QStringList{QStringLiteral("qbo"), QStringLiteral("xero")}));
    // Lookups do not trim, so a trailing space misses.
    QVERIFY(!store.findClient(QStringLiteral("Acme ")));
    QVERIFY(store.servicesForClient(QStringLiteral("nobody")).isEmpty());
}

void tst_CredentialStore::apiKeySlot()
{
    const QString prefix = CredentialStore::apiKeyPrefix();
    // The prefix is two lowercase letters and an underscore; the refusal rows build their bad keys
    // from it.
    QVERIFY(QRegularExpression(QStringLiteral("^[a-z]{2}_$")).match(prefix).hasMatch());

    // The sentinel shows that reading an absent key and clearing a key that is not there both
    // succeed without writing an error.
    QString error = QStringLiteral("untouched");
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    QVERIFY(store.getAPIKey(&error).isEmpty());
    QCOMPARE(error, QStringLiteral("untouched"));
    QVERIFY(store.clearAPIKey(&error));
    QCOMPARE(error, QStringLiteral("untouched"));

    // The two timestamps bracket both calls, so created_at can be checked without a fixed clock.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    QVERIFY(store.setAPIKey(prefix + QStringLiteral("first"), &error));
    // Trailing blanks are trimmed before storing, and the second key replaces the first, leaving
    // one row with id 1.
    QVERIFY(store.setAPIKey(prefix + QStringLiteral("second \t "), &error));
    const qint64 after = QDateTime::currentSecsSinceEpoch();
    QCOMPARE(error, QStringLiteral("untouched"));
    QCOMPARE(store.getAPIKey(&error), prefix + QStringLiteral("second"));
    {
        RawDatabase raw(path());
        const QList<QStringList> rows = raw.rows(QStringLiteral("SELECT id, api_key, created_at FROM api_keys"));
        QCOMPARE(rows.size(), 1);
        QCOMPARE(rows.at(0).at(0), QStringLiteral("1"));
        QCOMPARE(rows.at(0).at(1), prefix + QStringLiteral("second"));
        const qint64 createdAt = rows.at(0).at(2).toLongLong();
        QVERIFY2(createdAt >= before && createdAt <= after, qPrintable(rows.at(0).at(2)));
    }

    QVERIFY(store.clearAPIKey(&error));
    QVERIFY(store.getAPIKey(&error).isEmpty());
    QCOMPARE(error, QStringLiteral("untouched"));
    // Key operations never signal storeChanged.
    QCOMPARE(changed.count(), 0);
}

void tst_CredentialStore::apiKeyRefusals_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("formatMessage");
    const QString prefix = CredentialStore::apiKeyPrefix();
    // formatMessage false expects the empty-key message; true expects an invalid-format message
    // that names the prefix.
    QTest::addRow("empty") << QString() << false;
    QTest::addRow("blanks only") << QStringLiteral(" \t ") << false;
    // A leading blank is refused with the format message, unlike the trailing blanks that
    // apiKeySlot accepts.
    QTest::addRow("leading blank") << QStringLiteral(" ") + prefix + QStringLiteral("key") << true;
    QTest::addRow("prefix in other case") << prefix.toUpper() + QStringLiteral("key") << true;
    QTest::addRow("no prefix") << QStringLiteral("key") << true;
    QTest::addRow("prefix without underscore") << prefix.left(2) + QStringLiteral("-key") << true;
}

void tst_CredentialStore::apiKeyRefusals()
{
    QFETCH(QString, key);
    QFETCH(bool, formatMessage);
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    const QString stored = CredentialStore::apiKeyPrefix() + QStringLiteral("kept");
    QVERIFY(store.setAPIKey(stored, &error));

    QVERIFY(!store.setAPIKey(key, &error));
    if (formatMessage) {
        QVERIFY2(error.contains(QStringLiteral("invalid")) && error.contains(CredentialStore::apiKeyPrefix()),
                 qPrintable(error));
    } else {
        QCOMPARE(error, QStringLiteral("API key cannot be empty"));
    }
    // A refused key leaves the stored one in place; getAPIKey here is called with nullptr for the
    // error.
    QCOMPARE(store.getAPIKey(nullptr), stored);
}

void tst_CredentialStore::openFailures_data()
{
    QTest::addColumn<QString>("fixture");
    QTest::addColumn<QString>("relativePath");
    QTest::addColumn<QString>("expected"); // message, or its start when it ends in ": "

    // fixture has the form kind:relative-path and names something planted before opening: a plain
    // file, a directory or garbage bytes. An empty fixture plants nothing.
    QTest::addRow("empty path") << QString() << QString() << QStringLiteral("Credential database path is empty");
    QTest::addRow("blank path") << QString() << QStringLiteral(" \t ")
                                << QStringLiteral("Credential database path is empty");
    // A plain file where a directory must go makes directory creation fail; %1 is later replaced
    // with the temporary directory.
    QTest::addRow("parent is a file") << QStringLiteral("file:blocker")
                                      << QStringLiteral("blocker/sub/credentials.sqlite")
                                      << QStringLiteral(
                                             "Unable to create directory for credential database: %1/blocker/sub");
    // A directory at the database path fails at the open step.
    QTest::addRow("path is a directory") << QStringLiteral("dir:credentials.sqlite")
                                         << QStringLiteral("credentials.sqlite")
                                         << QStringLiteral("Unable to open credential database: ");
    // Bytes that are not a database get past the open step and fail at the first schema statement.
    QTest::addRow("not a database") << QStringLiteral("garbage:credentials.sqlite")
                                    << QStringLiteral("credentials.sqlite")
                                    << QStringLiteral("Failed to ensure credential schema: ");
}

void tst_CredentialStore::openFailures()
{
    QFETCH(QString, fixture);
    QFETCH(QString, relativePath);
    QFETCH(QString, expected);

    const QString kind = fixture.section(QLatin1Char(':'), 0, 0);
    const QString fixturePath = path(fixture.section(QLatin1Char(':'), 1));
    QByteArray garbage;
    // The bytes are deterministic, so the file can be compared afterwards to show that the store
    // did not write over it.
    for (int i = 0; i < 4096; ++i)
        garbage.append(char((i * 37 + 11) % 256));
    if (kind == QLatin1String("file") || kind == QLatin1String("garbage")) {
        QFile file(fixturePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(kind == QLatin1String("garbage") ? garbage : QByteArray("plain text\n"));
    } else if (kind == QLatin1String("dir")) {
        QVERIFY(QDir().mkpath(fixturePath));
    }

    // Blank paths are passed as they are, not joined to the directory, so the store sees them as
    // empty after trimming.
    const QString target = relativePath.trimmed().isEmpty() ? relativePath : path(relativePath);
    CredentialStore store;
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    QString error;
    QVERIFY(!store.loadFromFile(target, &error));
    if (expected.contains(QLatin1String("%1")))
        expected = expected.arg(m_dir->path());
    if (expected.endsWith(QLatin1String(": "))) {
        QVERIFY2(error.startsWith(expected) && error.size() > expected.size(), qPrintable(error));
    } else {
        QCOMPARE(error, expected);
    }
    QCOMPARE(changed.count(), 0);
    // A failed open leaves no database path, and later writes are refused as not open.
    QVERIFY(store.databasePath().isEmpty());
    QVERIFY(!store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
    QCOMPARE(error, QStringLiteral("Credential database is not open"));

    // The store must not have written over a file it could not use, nor replaced the blocking
    // file.
    if (kind == QLatin1String("garbage"))
        QVERIFY(testenv::readFile(fixturePath) == garbage);
    if (kind == QLatin1String("file"))
        QVERIFY(QFileInfo(fixturePath).isFile());
}

void tst_CredentialStore::closedStoreRefusesWritesAndAnswersFromOldList()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
    QVERIFY(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("kept"), &error));

    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // Opening with an empty path fails and leaves the store closed, but the list from before stays
    // readable.
    QVERIFY(!store.loadFromFile(QString(), &error));
    QVERIFY(store.databasePath().isEmpty());
    QCOMPARE(clientNames(store.clients()), QStringList{QStringLiteral("Acme")});
    QVERIFY(store.findClient(QStringLiteral("acme")));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});

    const QString notOpen = QStringLiteral("Credential database is not open");
    // Each call must fail with the not-open message; error is cleared afterwards so the next check
    // starts empty.
    const auto expectNotOpen = [&](bool result, const char *operation) {
        QVERIFY2(!result, operation);
        QVERIFY2(error == notOpen, operation);
        error.clear();
    };
    expectNotOpen(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo")}), &error),
                  "addOrUpdateClient");
    expectNotOpen(
        store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), credential(QStringLiteral("q"))}}, &error),
        "mergeServices");
    expectNotOpen(store.removeClient(QStringLiteral("Acme"), &error), "removeClient");
    expectNotOpen(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("new"), &error), "setAPIKey");
    expectNotOpen(store.clearAPIKey(&error), "clearAPIKey");
    // getAPIKey returns an empty key and reports not open through error; negating the result fits
    // the helper's !result check.
    expectNotOpen(!store.getAPIKey(&error).isEmpty(), "getAPIKey");
    QCOMPARE(changed.count(), 0);

    // A reload on the closed store empties the list and says so, once.
    QVERIFY(store.reload(&error));
    QCOMPARE(changed.count(), 1);
    QVERIFY(store.clients().isEmpty());
    QVERIFY(store.reload(&error));
    QCOMPARE(changed.count(), 1);

    // Nothing reached the file.
    CredentialStore reader;
    QVERIFY(reader.loadFromFile(path(), &error));
    // A fresh reader confirms that the file still holds the set and key written before the store
    // was closed.
    QCOMPARE(reader.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});
    QCOMPARE(reader.getAPIKey(nullptr), CredentialStore::apiKeyPrefix() + QStringLiteral("kept"));
}

void tst_CredentialStore::readOnlyDatabaseRefusesWrites()
{
    QString error;
    {
        CredentialStore writer;
        QVERIFY(writer.loadFromFile(path(), &error));
        QVERIFY(writer.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
        QVERIFY(writer.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("kept"), &error));
    }
    // Once the writer's connection is gone, the file is marked read-only for SQLite and its bytes
    // are kept for comparison at the end.
    makeReadOnly(path());
    const QByteArray bytes = testenv::readFile(path());

    CredentialStore store;
    // A read-only file still opens and reads.
    QVERIFY2(store.loadFromFile(path(), &error), qPrintable(error));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")), QStringList{QStringLiteral("xero")});
    const QList<ClientProfile> before = store.clients();

    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    const auto expectFailure = [&](bool result, const QString &start) {
        QVERIFY2(!result, qPrintable(start));
        QVERIFY2(error.startsWith(start) && error.size() > start.size(), qPrintable(error));
        error.clear();
    };
    // Each write fails at its first statement, and the prefix shows which one: writes of sets fail
    // while deleting the client's existing rows.
    expectFailure(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo")}), &error),
                  QStringLiteral("Failed to clear existing credentials: "));
    expectFailure(
        store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), credential(QStringLiteral("q"))}}, &error),
        QStringLiteral("Failed to clear existing credentials: "));
    expectFailure(store.removeClient(QStringLiteral("Acme"), &error), QStringLiteral("Failed to remove client: "));
    expectFailure(store.setAPIKey(CredentialStore::apiKeyPrefix() + QStringLiteral("new"), &error),
                  QStringLiteral("Failed to store API key: "));
    expectFailure(store.clearAPIKey(&error), QStringLiteral("Failed to clear API key: "));

    QCOMPARE(changed.count(), 0);
    QCOMPARE(store.clients(), before);
    QCOMPARE(store.getAPIKey(&error), CredentialStore::apiKeyPrefix() + QStringLiteral("kept"));
    store.close();
    // The bytes are compared after close, so nothing is pending and the file shows that no write
    // reached it.
    QVERIFY(testenv::readFile(path()) == bytes);
}

void tst_CredentialStore::readOnlySchemaUpgradeFails_data()
{
    QTest::addColumn<QStringList>("statements");
    QTest::addColumn<QString>("expected");
    // Each row stops the upgrade at a different step: the plain old table fails while adding its
    // first new column, and a table with every column but no api_keys table fails while creating
    // it.
    QTest::addRow("seven columns") << QStringList{kSevenColumnTable}
                                   << QStringLiteral("Failed to add column access_token: ");
    QStringList full{kSevenColumnTable};
    for (const char *column :
         {"access_token", "expires_at", "tenant_id", "scope", "token_type", "id_token", "endpoint", "realm_id"})
        full << QStringLiteral("ALTER TABLE credentials ADD COLUMN %1 TEXT").arg(QLatin1String(column));
    QTest::addRow("no api_keys table") << full << QStringLiteral("Failed to create api_keys table: ");
}

void tst_CredentialStore::readOnlySchemaUpgradeFails()
{
    QFETCH(QStringList, statements);
    QFETCH(QString, expected);
    {
        RawDatabase raw(path());
        for (const QString &statement : statements)
            QVERIFY(raw.exec(statement));
    }
    makeReadOnly(path());
    const QByteArray bytes = testenv::readFile(path());

    CredentialStore store;
    QString error;
    // The open fails because the upgrade cannot be written, and the store stays closed with no
    // path.
    QVERIFY(!store.loadFromFile(path(), &error));
    QVERIFY2(error.startsWith(expected) && error.size() > expected.size(), qPrintable(error));
    QVERIFY(store.databasePath().isEmpty());
    QVERIFY(testenv::readFile(path()) == bytes);
}

void tst_CredentialStore::missingTableIsReported()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
    const QList<ClientProfile> before = store.clients();
    {
        RawDatabase raw(path());
        // Both tables are dropped behind the back of the open store.
        QVERIFY(raw.exec(QStringLiteral("DROP TABLE credentials")));
        QVERIFY(raw.exec(QStringLiteral("DROP TABLE api_keys")));
    }

    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // The failed reload keeps the old list instead of emptying it, as the final comparison checks.
    QVERIFY(!store.reload(&error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to read credential data: ")), qPrintable(error));
    // Unlike a plain miss, a failing query makes removeClient write an error message.
    QVERIFY(!store.removeClient(QStringLiteral("Acme"), &error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to remove client: ")), qPrintable(error));
    QVERIFY(store.getAPIKey(&error).isEmpty());
    QVERIFY2(error.startsWith(QStringLiteral("Failed to retrieve API key: ")), qPrintable(error));
    // mergeServices reads the file first, so it fails with the read message before it attempts any
    // write.
    QVERIFY(!store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), credential(QStringLiteral("q"))}},
                                 &error));
    QVERIFY2(error.startsWith(QStringLiteral("Failed to read credential data: ")), qPrintable(error));
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store.clients(), before);

    // Opening again puts the schema back.
    QVERIFY2(store.loadFromFile(path(), &error), qPrintable(error));
    // The recreated tables are empty, so the cached Acme is gone.
    QVERIFY(store.clients().isEmpty());
}

void tst_CredentialStore::lockedDatabaseFailsAfterBusyTimeout()
{
    QString error;
    CredentialStore store;
    QVERIFY(store.loadFromFile(path(), &error));
    QVERIFY(store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
    const QList<ClientProfile> before = store.clients();

    RawDatabase other(path());
    // The other connection holds an exclusive lock until its ROLLBACK, so the store's writes wait
    // and then give up.
    QVERIFY(other.exec(QStringLiteral("BEGIN EXCLUSIVE")));
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    // Each call waits out the driver's busy timeout before it gives up, and
    // says which client it could not write.
    const QString locked = QStringLiteral("Client Acme is locked by another session; try again (database is locked)");
    QVERIFY(!store.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("qbo")}), &error));
    QCOMPARE(error, locked);
    QVERIFY(!store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), credential(QStringLiteral("q"))}},
                                 &error));
    QCOMPARE(error, locked);
    QCOMPARE(changed.count(), 0);
    QCOMPARE(store.clients(), before);
    // Releasing the lock lets the following write go through.
    QVERIFY(other.exec(QStringLiteral("ROLLBACK")));

    // Once the other program lets go, writing works again.
    QVERIFY2(
        store.mergeServices(QStringLiteral("Acme"), {{QStringLiteral("qbo"), credential(QStringLiteral("q"))}}, &error),
        qPrintable(error));
    QCOMPARE(store.servicesForClient(QStringLiteral("Acme")),
             (QStringList{QStringLiteral("qbo"), QStringLiteral("xero")}));
}

void tst_CredentialStore::twoStoresShareOneFile()
{
    QString error;
    CredentialStore first;
    CredentialStore second;
    // Connection names come from the object's address in hex, so two live stores never share a
    // name in QSqlDatabase's process-wide registry.
    const QRegularExpression format(QStringLiteral("^credential-store-[0-9a-f]+$"));
    QVERIFY2(format.match(first.connectionName()).hasMatch(), qPrintable(first.connectionName()));
    QCOMPARE(first.connectionName(), QStringLiteral("credential-store-%1").arg(quintptr(&first), 0, 16));
    QVERIFY(first.connectionName() != second.connectionName());

    QVERIFY(first.loadFromFile(path(), &error));
    QVERIFY(second.loadFromFile(path(), &error));
    QVERIFY(first.addOrUpdateClient(profile(QStringLiteral("Acme"), {QStringLiteral("xero")}), &error));
    QVERIFY(second.clients().isEmpty()); // sees it at its next reload
    QVERIFY(second.reload(&error));
    QCOMPARE(clientNames(second.clients()), QStringList{QStringLiteral("Acme")});

    // close removes only this store's connection; the other stays registered.
    first.close();
    QVERIFY(!QSqlDatabase::contains(first.connectionName()));
    QVERIFY(QSqlDatabase::contains(second.connectionName()));
}

QTEST_GUILESS_MAIN(tst_CredentialStore)
#include "tst_credentialstore.moc"
