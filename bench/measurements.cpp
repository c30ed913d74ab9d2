/*
 * Measures the credential store and the skill repository against floors, which are the least code
 * that does the same reading or writing, and turns each figure into a ResultRow. Each measure
 * first makes sure its fixture exists in the work directory. A fixture is built once and marked
 * with a ".complete" file. It then runs repeats + 1 passes, timing the floor and the code one
 * after the other, drops pass 0 as warm-up and reports medians. Any failed setup or failed check
 * ends the whole process with status 2 through fail. The memory figure comes from a child process
 * running memoryProbe, and runOnce runs a single operation for instruction counts.
 */
#include "bench/measurements.h"

#include "bench/benchfixtures.h"
#include "bench/sqlitefloor.h"

#include "skills/store/credentialstore.h"
#include "skills/skillfiles/skillrepository.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTextStream>

#include <algorithm>
#include <cstdio>

#include <malloc.h>
#include <time.h>

namespace bench {

namespace {

// Nanoseconds of this thread's CPU time.
double threadCpuNs()
{
    // CLOCK_THREAD_CPUTIME_ID counts only CPU time spent by the calling thread, so time spent
    // waiting on the disk or on other processes is left out. Seconds and nanoseconds are joined
    // into one count: 1 s and 500 ns give 1000000500.
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e9 + double(now.tv_nsec);
}

// Runs work once and returns the wall-clock nanoseconds it took, measured by a monotonic
// QElapsedTimer. Any result of the work reaches the caller only through what the lambda captures.
template<typename F>
double timed(F &&work)
{
    QElapsedTimer timer;
    timer.start();
    work();
    return double(timer.nsecsElapsed());
}

// Prints the reason to standard error and ends the process with status 2, so no caller continues
// after it. std::exit does not run the destructors of local objects.
void fail(const QString &what)
{
    QTextStream(stderr) << "benchmark setup failed: " << what << Qt::endl;
    std::exit(2);
}

// Turns one profile into the floor's plain rows. Each service becomes one row holding the client
// name, the service name and the 13 credential fields as std::string in a fixed order, so the
// floor writes the same text as the store without any Qt types.
std::vector<FloorRow> floorRowsOf(const skills::ClientProfile &profile)
{
    std::vector<FloorRow> rows;
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        const skills::ServiceCredential &c = it.value();
        FloorRow row;
        row.clientName = profile.name.toStdString();
        row.serviceName = it.key().toStdString();
        const QString *fields[] = {&c.clientId,    &c.clientSecret, &c.refreshToken, &c.accessToken, &c.expiresAt,
                                   &c.tenantId,    &c.scope,        &c.tokenType,    &c.idToken,     &c.region,
                                   &c.environment, &c.endpoint,     &c.realmId};
        // The bound 13 matches the 13 pointers in fields above, so a new credential field must be
        // added to both.
        for (int i = 0; i < 13; ++i)
            row.fields[i] = fields[i]->toStdString();
        rows.push_back(row);
    }
    return rows;
}

// Adds up the QChar units of every client name, service key and field, then multiplies by
// sizeof(QChar), which is 2, to get the bytes the bare text takes. One client "Ab" with one
// service "qbo", an 8-character clientId and all other fields empty gives (2 + 3 + 8) × 2 = 26
// bytes.
qsizetype textBytes(const QList<skills::ClientProfile> &clients)
{
    qsizetype units = 0;
    for (const skills::ClientProfile &profile : clients) {
        units += profile.name.size();
        for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
            const skills::ServiceCredential &c = it.value();
            units += it.key().size() + c.clientId.size() + c.clientSecret.size() + c.refreshToken.size()
                + c.accessToken.size() + c.expiresAt.size() + c.tenantId.size() + c.scope.size() + c.tokenType.size()
                + c.idToken.size() + c.region.size() + c.environment.size() + c.endpoint.size() + c.realmId.size();
        }
    }
    return units * qsizetype(sizeof(QChar));
}

// A "VmHWM:"-style line of /proc/self/status, in KiB. Unlike getrusage's
// maximum, the high-water mark starts afresh at exec, so it is this process's own.
qint64 statusKiB(const char *key)
{
    // Returns 0 when the file cannot be opened or the key is not found. For the line "VmHWM:
    // 51200 kB", the text after the key is trimmed to "51200 kB" and split on the space, and its
    // first word gives 51200.
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    const QList<QByteArray> lines = status.readAll().split('\n');
    for (const QByteArray &line : lines) {
        if (line.startsWith(key))
            return line.mid(qsizetype(qstrlen(key))).trimmed().split(' ').constFirst().toLongLong();
    }
    return 0;
}

// Uses English grouping whatever the system locale is, so 10000 is shown as "10,000" in every
// table.
QString count(int n)
{
    return QLocale(QLocale::English).toString(n);
}

} // namespace

// Takes the samples by value, so sorting does not reorder the caller's list, and an empty list
// gives 0. An odd count gives the middle value and an even count the mean of the two middle ones:
// {4, 1, 3, 2} sorts to 1, 2, 3, 4, middle is 2, and the result is (2 + 3) / 2 = 2.5.
double median(QList<double> samples)
{
    if (samples.isEmpty())
        return 0;
    std::sort(samples.begin(), samples.end());
    const qsizetype middle = samples.size() / 2;
    return samples.size() % 2 ? samples[middle] : (samples[middle - 1] + samples[middle]) / 2;
}

// The same arguments always give the same path, which is how ensureDatabase and every measure find
// one shared fixture.
QString databasePath(const Settings &settings, int clients)
{
    // The token sizes are in the name, so a fixture made with other sizes is never reused.
    return QDir(settings.workDirectory)
        .filePath(QStringLiteral("clients-%1-t%2.sqlite").arg(clients).arg(kAccessTokenLength));
}

// A fresh copy of the fixture with \a clients clients, for figures that write
// to the file or watch it.
QString copyOfDatabase(const Settings &settings, int clients, const QString &name)
{
    // Any old copy is removed first, because QFile::copy does not overwrite an existing file. A
    // failed copy ends the run.
    const QString copy = QDir(settings.workDirectory).filePath(name);
    QFile::remove(copy);
    if (!QFile::copy(databasePath(settings, clients), copy))
        fail(QStringLiteral("cannot copy the database"));
    return copy;
}

// Named by file count and file size, so 200 files of 4096 bytes give "skills-200x4096", and each
// combination gets its own fixture.
QString skillDirectory(const Settings &settings, int files, int bytes)
{
    return QDir(settings.workDirectory).filePath(QStringLiteral("skills-%1x%2").arg(files).arg(bytes));
}

// The marker is written only after createCredentialDatabase succeeds. A run cut short while
// building therefore leaves no marker, and the next call builds the file again instead of reusing
// it. Returns false with the builder's error, or false when the marker cannot be created.
bool ensureDatabase(const Settings &settings, int clients, QString *error)
{
    const QString path = databasePath(settings, clients);
    const QString marker = path + QStringLiteral(".complete");
    if (QFile::exists(marker) && QFile::exists(path))
        return true;
    // The old marker goes before the rebuild, so a failed build cannot leave a marker next to a
    // partial file.
    QFile::remove(marker);
    if (!createCredentialDatabase(path, clients, error))
        return false;
    QFile done(marker);
    return done.open(QIODevice::WriteOnly);
}

// Follows the same marker rule as ensureDatabase, applied to a directory of skill files. A
// directory without its marker is deleted with everything in it before it is made again.
bool ensureSkills(const Settings &settings, int files, int bytes, QString *error)
{
    const QString directory = skillDirectory(settings, files, bytes);
    const QString marker = directory + QStringLiteral(".complete");
    if (QFile::exists(marker) && QDir(directory).exists())
        return true;
    QDir(directory).removeRecursively();
    if (!createSkillDirectory(directory, files, bytes, error))
        return false;
    QFile done(marker);
    return done.open(QIODevice::WriteOnly);
}

// For each client count, times the floor's read into plain rows and a fresh store's full load of
// the same file. Each side lives in its own scope, so nothing of one side stays open while the
// other is timed.
QList<ResultRow> measureLoad(const Settings &settings, const QList<int> &clientCounts)
{
    QList<ResultRow> rows;
    for (int clients : clientCounts) {
        QString error;
        if (!ensureDatabase(settings, clients, &error))
            fail(error);
        const QString path = databasePath(settings, clients);
        // The large file takes seconds per sample; fewer samples keep the run short.
        const int repeats = clients > 20000 ? std::max(3, settings.repeats / 3) : settings.repeats;
        QList<double> storeSamples, floorSamples;
        // Pass 0 is discarded below, so exactly repeats samples remain for each side.
        for (int r = 0; r <= repeats; ++r) {
            double floorTime = 0, storeTime = 0;
            {
                SqliteFloor floor;
                std::vector<FloorRow> result;
                floorTime = timed([&] {
                    if (!floor.open(path) || !floor.readAll(result))
                        fail(floor.lastError());
                });
                // Every client of the fixture has three sets, so the floor must return clients × 3
                // rows. A wrong count ends the run rather than timing a partial read.
                if (result.size() != size_t(clients) * 3)
                    fail(QStringLiteral("floor read %1 rows").arg(result.size()));
            }
            {
                skills::CredentialStore store;
                storeTime = timed([&] {
                    if (!store.loadFromFile(path, &error))
                        fail(error);
                });
                if (store.clients().size() != clients)
                    fail(QStringLiteral("store read %1 clients").arg(store.clients().size()));
            }
            if (r == 0)
                continue; // warm-up: fills the page cache for both sides
            floorSamples.append(floorTime);
            storeSamples.append(storeTime);
        }
        const double code = median(storeSamples), floor = median(floorSamples);
        ResultRow row;
        row.figure = QStringLiteral("`loadFromFile`, %1 clients × 3 sets").arg(count(clients));
        row.measured = ResultTable::duration(code);
        row.floor = ResultTable::duration(floor);
        // The ratio is the store over the floor, so 30 ms against 20 ms gives 1.5. Only the
        // 10,000-client row gets a target of 1.5, and other counts get 0.
        row.ratio = code / floor;
        row.target = clients == 10000 ? 1.5 : 0;
        rows.append(row);
    }
    return rows;
}

// Times replacing one whole client and merging one set into it, each against the floor's
// transaction. Afterwards it checks that the number of clients is unchanged and that a fresh load
// of the file equals the store's list.
QList<ResultRow> measureWrites(const Settings &settings, int clients)
{
    QString error;
    if (!ensureDatabase(settings, clients, &error))
        fail(error);
    // Writes change the file: work on copies so the shared fixture stays as
    // made. The floor writes its own copy, the same content: on the store's
    // file its writes would be another program's, and the store would read
    // everything again before each of its own writes.
    const QString path = copyOfDatabase(settings, clients, QStringLiteral("writes.sqlite"));
    const QString floorPath = copyOfDatabase(settings, clients, QStringLiteral("writes-floor.sqlite"));

    skills::CredentialStore store;
    store.setWatchInterval(0);
    if (!store.loadFromFile(path, &error))
        fail(error);
    SqliteFloor floor;
    if (!floor.open(floorPath))
        fail(floor.lastError());

    // Every pass writes the last client. Revision 2r + 1 is used for the whole profile and 2r + 2
    // for the merged set, so pass 0 uses 1 and 2 and pass 1 uses 3 and 4, and no write repeats the
    // content already stored.
    const int last = clients - 1;
    QList<double> addStore, addFloor, mergeStore, mergeFloor;
    for (int r = 0; r <= settings.repeats; ++r) {
        const skills::ClientProfile profile = sampleProfile(last, 2 * r + 1);
        const std::vector<FloorRow> profileRows = floorRowsOf(profile);
        // The floor's write is timed just before the store's matching write, so both sides see the
        // same load on the machine.
        const double f = timed([&] {
            if (!floor.replaceClient(profileRows))
                fail(floor.lastError());
        });
        const double s = timed([&] {
            if (!store.addOrUpdateClient(profile, &error))
                fail(error);
        });

        // The merge carries only the "qbo" set, so the client's other sets stay as the replace
        // above left them.
        QMap<QString, skills::ServiceCredential> one;
        one.insert(QStringLiteral("qbo"), sampleCredential(QStringLiteral("qbo"), last, 2 * r + 2));
        skills::ClientProfile oneProfile;
        oneProfile.name = profile.name;
        oneProfile.services = one;
        const std::vector<FloorRow> oneRows = floorRowsOf(oneProfile);
        const double mf = timed([&] {
            if (!floor.mergeClient(oneRows))
                fail(floor.lastError());
        });
        const double ms = timed([&] {
            if (!store.mergeServices(profile.name, one, &error))
                fail(error);
        });
        if (r == 0)
            continue;
        addFloor.append(f);
        addStore.append(s);
        mergeFloor.append(mf);
        mergeStore.append(ms);
    }
    std::vector<FloorRow> result;
    if (!floor.readAll(result))
        fail(floor.lastError());
    // Replacing and merging an existing client must neither add nor drop clients. Both sides must
    // still hold clients clients and clients × 3 rows.
    if (store.clients().size() != clients || result.size() != size_t(clients) * 3)
        fail(QStringLiteral("writes changed the number of clients"));
    // A second store loading the file from scratch must see exactly the list the writing store
    // holds, which shows that the timed writes reached the file.
    skills::CredentialStore fresh;
    fresh.setWatchInterval(0);
    if (!fresh.loadFromFile(path, &error) || fresh.clients() != store.clients())
        fail(QStringLiteral("the store's list differs from the file after its writes"));

    QList<ResultRow> rows;
    ResultRow add;
    add.figure = QStringLiteral("`addOrUpdateClient` of 1 client in %1").arg(count(clients));
    add.measured = ResultTable::duration(median(addStore));
    add.floor = ResultTable::duration(median(addFloor));
    add.ratio = median(addStore) / median(addFloor);
    add.target = 2.0;
    add.note = QStringLiteral("floor: the DELETE and INSERTs in one transaction");
    rows.append(add);
    ResultRow merge;
    merge.figure = QStringLiteral("`mergeServices` of 1 set in %1").arg(count(clients));
    merge.measured = ResultTable::duration(median(mergeStore));
    merge.floor = ResultTable::duration(median(mergeFloor));
    merge.ratio = median(mergeStore) / median(mergeFloor);
    merge.target = 2.0;
    merge.note = QStringLiteral("floor: read, DELETE and INSERTs in one immediate transaction");
    rows.append(merge);
    return rows;
}

// The store and the floor watch the same copy of the file, and the floor only reads data_version.
// A third store, other, makes the writes that stand for another program.
QList<ResultRow> measureWatch(const Settings &settings, int clients)
{
    QString error;
    if (!ensureDatabase(settings, clients, &error))
        fail(error);
    const QString path = copyOfDatabase(settings, clients, QStringLiteral("watch.sqlite"));
    skills::CredentialStore store;
    store.setWatchInterval(0);
    if (!store.loadFromFile(path, &error))
        fail(error);
    SqliteFloor floor;
    if (!floor.open(path))
        fail(floor.lastError());
    skills::CredentialStore other;
    other.setWatchInterval(0);
    if (!other.loadFromFile(path, &error))
        fail(error);

    // A quiet check is too short to time alone, so 1000 calls are timed together and divided back
    // to one call below.
    const int calls = 1000;
    QList<double> quietStore, quietFloor, leaseStore;
    int reloads = 0;
    // Counts full reloads of the watching store. Every check in this function must take changes in
    // without a reload, so any count above 0 ends the run.
    QObject::connect(&store, &skills::CredentialStore::reloaded, [&reloads] { ++reloads; });
    for (int r = 0; r <= settings.repeats; ++r) {
        const double f = timed([&] {
            for (int i = 0; i < calls; ++i) {
                // A negative data_version is treated as a failed read on the floor's side.
                if (floor.dataVersion() < 0)
                    fail(floor.lastError());
            }
        });
        const double s = timed([&] {
            for (int i = 0; i < calls; ++i)
                store.checkForChanges(&error);
        });
        // Another program's renewal lease moves data_version but not the clients.
        skills::ClientProfile current;
        if (other.takeRenewalLease(clientName(0), QStringLiteral("qbo"), QStringLiteral("bench"), 60000, &current,
                                   &error)
                != skills::CredentialStore::LeaseState::Taken
            || !other.releaseRenewalLease(clientName(0), QStringLiteral("qbo"), QStringLiteral("bench"), &error))
            fail(error);
        // This is a single check after the lease, so its time is kept whole and not divided by
        // calls.
        const double l = timed([&] { store.checkForChanges(&error); });
        if (r == 0)
            continue;
        quietFloor.append(f / calls);
        quietStore.append(s / calls);
        leaseStore.append(l);
    }
    if (reloads != 0)
        fail(QStringLiteral("a watch check reloaded without a change of the clients"));

    ResultRow quiet;
    quiet.figure = QStringLiteral("`checkForChanges` (one watch check), nothing changed");
    quiet.measured = ResultTable::duration(median(quietStore));
    quiet.floor = ResultTable::duration(median(quietFloor));
    quiet.ratio = median(quietStore) / median(quietFloor);
    quiet.note = QStringLiteral("per call; floor: `PRAGMA data_version` through the C API");
    ResultRow lease;
    lease.figure = QStringLiteral("`checkForChanges` after another program's lease write");
    lease.measured = ResultTable::duration(median(leaseStore));
    lease.note = QStringLiteral("data_version moved, revision and lease counter read, no reload");

    // Another program's write of one client (one set's new tokens, as a
    // renewal stores them), taken in from the feed, next to a full load of
    // the same file.
    QList<double> applyWall, applyCpu, loadWall, loadCpu;
    QStringList named;
    QObject::connect(&store, &skills::CredentialStore::clientsChanged,
                     [&named](const QStringList &names) { named += names; });
    for (int r = 0; r <= settings.repeats; ++r) {
        // The written client steps by 997 modulo clients: with 10,000 clients, passes 0, 1 and 2
        // write clients 0, 997 and 1994.
        const int index = (r * 997) % clients;
        if (!other.mergeServices(clientName(index),
                                 {{QStringLiteral("xero"), sampleCredential(QStringLiteral("xero"), index, 1000 + r)}},
                                 &error))
            fail(error);
        // named is cleared before each check, so it holds only what this check reports. The check
        // must name exactly the written client and must not reload.
        named.clear();
        // CPU time is read around the timed call, so ac counts only this thread's work, while the
        // wall figure also includes waiting on the file.
        const double cpuBefore = threadCpuNs();
        const double a = timed([&] {
            if (!store.checkForChanges(&error))
                fail(error);
        });
        const double ac = threadCpuNs() - cpuBefore;
        if (reloads != 0 || named != QStringList{clientName(index)})
            fail(QStringLiteral("another program's write of one client was not taken in by itself"));
        // A fresh store's full load supplies the comparison figure and confirms that the watching
        // store's list matches the file after taking the write in.
        skills::CredentialStore full;
        full.setWatchInterval(0);
        const double loadCpuBefore = threadCpuNs();
        const double l = timed([&] {
            if (!full.loadFromFile(path, &error))
                fail(error);
        });
        const double lc = threadCpuNs() - loadCpuBefore;
        if (full.clients() != store.clients())
            fail(QStringLiteral("the watching store's list differs from the file"));
        if (r == 0)
            continue;
        applyWall.append(a);
        applyCpu.append(ac);
        loadWall.append(l);
        loadCpu.append(lc);
    }
    ResultRow foreign;
    foreign.figure = QStringLiteral("another program's write of 1 client shown by an open store (SQLite, %1 clients)")
                         .arg(count(clients));
    foreign.measured = QStringLiteral("%1 (CPU %2)")
                           .arg(ResultTable::duration(median(applyWall)), ResultTable::duration(median(applyCpu)));
    foreign.floor = QStringLiteral("%1 (CPU %2)")
                        .arg(ResultTable::duration(median(loadWall)), ResultTable::duration(median(loadCpu)));
    // The ratio is the wall time of taking one write in over the wall time of a full load. The
    // target is 0.02, so 2 ms against 100 ms just meets it.
    foreign.ratio = median(applyWall) / median(loadWall);
    foreign.target = 0.02;
    foreign.note = QStringLiteral("`checkForChanges` reading the feed and the one client, against a full load of "
                                  "the same file (the cost before the feed)");
    return {quiet, lease, foreign};
}

// Loads the fixture once, then times findClient and servicesForClient for the last client,
// averaged over 200 calls per pass.
QList<ResultRow> measureLookups(const Settings &settings, int clients)
{
    QString error;
    if (!ensureDatabase(settings, clients, &error))
        fail(error);
    skills::CredentialStore store;
    if (!store.loadFromFile(databasePath(settings, clients), &error))
        fail(error);
    // Asked in another letter case, as operators type names: the comparison
    // ignores case, and the last client is the longest scan.
    const QString wanted = clientName(clients - 1).toUpper();
    const int calls = 200;
    QList<double> findSamples, servicesSamples;
    // sink collects every call's outcome, so the lookups are used and can be checked below.
    qsizetype sink = 0;
    for (int r = 0; r <= settings.repeats; ++r) {
        const double f = timed([&] {
            for (int i = 0; i < calls; ++i)
                sink += store.findClient(wanted) != nullptr;
        });
        const double s = timed([&] {
            for (int i = 0; i < calls; ++i)
                sink += store.servicesForClient(wanted).size();
        });
        if (r == 0)
            continue;
        findSamples.append(f / calls);
        servicesSamples.append(s / calls);
    }
    // Each pair of calls adds 1 for a found client and 3 for its three sets. With repeats 9 and
    // 200 calls the total must be 10 × 200 × 4 = 8000, and any missed lookup shows as a smaller
    // sum.
    if (sink != qsizetype(settings.repeats + 1) * calls * 4)
        fail(QStringLiteral("lookups did not find the last client"));

    ResultRow find;
    find.figure = QStringLiteral("`findClient`, last of %1 clients").arg(count(clients));
    find.measured = ResultTable::duration(median(findSamples));
    find.note = QStringLiteral("per call");
    ResultRow services;
    services.figure = QStringLiteral("`servicesForClient`, last of %1 clients").arg(count(clients));
    services.measured = ResultTable::duration(median(servicesSamples));
    services.note = QStringLiteral("per call");
    return {find, services};
}

// The floor lists both skill file patterns and reads each file whole. The code side is
// repository.reload of the same directory, which was loaded once beforehand.
QList<ResultRow> measureSkillReload(const Settings &settings, int files, int bytes)
{
    QString error;
    if (!ensureSkills(settings, files, bytes, &error))
        fail(error);
    const QDir directory(skillDirectory(settings, files, bytes));
    skills::SkillRepository repository;
    if (!repository.loadFromDirectory(directory, &error))
        fail(error);

    QList<double> codeSamples, floorSamples;
    for (int r = 0; r <= settings.repeats; ++r) {
        QList<QByteArray> texts;
        const double f = timed([&] {
            const QFileInfoList entries =
                directory.entryInfoList({QStringLiteral("*.skill.json"), QStringLiteral("*.skill")}, QDir::Files);
            texts.reserve(entries.size());
            for (const QFileInfo &entry : entries) {
                QFile file(entry.absoluteFilePath());
                if (!file.open(QIODevice::ReadOnly))
                    fail(file.errorString());
                texts.append(file.readAll());
            }
        });
        const double c = timed([&] {
            if (!repository.reload(&error))
                fail(error);
        });
        // Both sides must see exactly files entries, and this is checked on every pass, the
        // warm-up included.
        if (texts.size() != files || repository.skills().size() != files)
            fail(QStringLiteral("skill count differs"));
        if (r == 0)
            continue;
        floorSamples.append(f);
        codeSamples.append(c);
    }
    ResultRow row;
    // bytes / 1024 is integer division, so 4096 is shown as 4 and any size below 1 KiB is shown as
    // 0.
    row.figure = QStringLiteral("`SkillRepository::reload`, %1 files of %2 KiB").arg(count(files)).arg(bytes / 1024);
    row.measured = ResultTable::duration(median(codeSamples));
    row.floor = ResultTable::duration(median(floorSamples));
    row.ratio = median(codeSamples) / median(floorSamples);
    row.target = 1.5;
    row.note = QStringLiteral("floor: list + `QFile::readAll`");
    return {row};
}

// Runs benchProgram as a child with --memory-probe and the database path, then waits up to 600000
// ms. A timeout or a non-zero exit ends the run with the child's standard error.
ResultRow measureMemory(const Settings &settings, const QString &benchProgram, int clients)
{
    QString error;
    if (!ensureDatabase(settings, clients, &error))
        fail(error);
    QProcess probe;
    probe.start(benchProgram, {QStringLiteral("--memory-probe"), databasePath(settings, clients)});
    if (!probe.waitForFinished(600000) || probe.exitCode() != 0)
        fail(QStringLiteral("memory probe failed: %1").arg(QString::fromLocal8Bit(probe.readAllStandardError())));
    // The child prints three numbers: bytes held on the heap, growth of the peak, and bytes of
    // field text. simplified() folds the trailing newline and runs of spaces, so split yields
    // exactly three words.
    const QStringList figures = QString::fromLatin1(probe.readAllStandardOutput()).simplified().split(QLatin1Char(' '));
    if (figures.size() != 3)
        fail(QStringLiteral("memory probe printed %1").arg(figures.join(QLatin1Char(' '))));
    const double retained = figures[0].toDouble(), peak = figures[1].toDouble(), text = figures[2].toDouble();
    ResultRow row;
    row.figure = QStringLiteral("Store memory, %1 clients loaded").arg(count(clients));
    row.measured = QStringLiteral("%1 held (peak RSS +%2)").arg(ResultTable::bytes(retained), ResultTable::bytes(peak));
    row.floor = QStringLiteral("%1 of field text").arg(ResultTable::bytes(text));
    // 60 MB held for 20 MB of text gives a ratio of 3.
    row.ratio = retained / text;
    row.note = QStringLiteral("heap in use after load; floor: QString sizes × 2");
    return row;
}

int memoryProbe(const QString &database)
{
    QString error;
    // Load the SQL driver plugin first so its one-time cost is not counted.
    {
        const QString scratch = database + QStringLiteral(".probe-warmup");
        skills::CredentialStore warmup;
        warmup.loadFromFile(scratch, &error);
        warmup.close();
        QFile::remove(scratch);
    }
    // Both baselines are taken after the warm-up, so the driver's one-time allocations fall
    // outside the differences.
    const qint64 peakBefore = statusKiB("VmHWM:");
    const struct mallinfo2 before = mallinfo2();

    skills::CredentialStore store;
    if (!store.loadFromFile(database, &error)) {
        QTextStream(stderr) << error << Qt::endl;
        return 1;
    }
    const struct mallinfo2 after = mallinfo2();
    // In glibc's mallinfo2, uordblks counts bytes in use in ordinary allocations and hblkhd counts
    // bytes in mmapped blocks. Their growth across the load is the heap the store still holds.
    // Subtracting as doubles keeps a shrink negative instead of wrapping the unsigned fields.
    const double retained = double(after.uordblks + after.hblkhd) - double(before.uordblks + before.hblkhd);
    // VmHWM is given in KiB, so the growth is multiplied by 1024 to print bytes like the other two
    // figures.
    const double peak = double(statusKiB("VmHWM:") - peakBefore) * 1024.0;
    QTextStream(stdout) << qint64(retained) << ' ' << qint64(peak) << ' ' << textBytes(store.clients()) << Qt::endl;
    return 0;
}

// Returns 0 when the operation read something, 1 when it read nothing, and 2 for an unknown kind.
// Setup errors end the process through fail, also with status 2.
int runOnce(const QString &kind, const QString &path)
{
    QString error;
    if (kind == QLatin1String("load-store")) {
        skills::CredentialStore store;
        if (!store.loadFromFile(path, &error))
            fail(error);
        return store.clients().isEmpty() ? 1 : 0;
    }
    if (kind == QLatin1String("load-floor")) {
        SqliteFloor floor;
        std::vector<FloorRow> rows;
        if (!floor.open(path) || !floor.readAll(rows))
            fail(floor.lastError());
        return rows.empty() ? 1 : 0;
    }
    if (kind == QLatin1String("skills-store")) {
        skills::SkillRepository repository;
        if (!repository.loadFromDirectory(QDir(path), &error))
            fail(error);
        return repository.skills().isEmpty() ? 1 : 0;
    }
    // Uses the same listing and reading as the floor in measureSkillReload, so its instruction
    // counts line up with those timings.
    if (kind == QLatin1String("skills-floor")) {
        const QFileInfoList entries =
            QDir(path).entryInfoList({QStringLiteral("*.skill.json"), QStringLiteral("*.skill")}, QDir::Files);
        QList<QByteArray> texts;
        for (const QFileInfo &entry : entries) {
            QFile file(entry.absoluteFilePath());
            if (!file.open(QIODevice::ReadOnly))
                fail(file.errorString());
            texts.append(file.readAll());
        }
        return texts.isEmpty() ? 1 : 0;
    }
    QTextStream(stderr) << "unknown kind " << kind << Qt::endl;
    return 2;
}

} // namespace bench
