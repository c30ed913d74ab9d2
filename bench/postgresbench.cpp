// The credential store on PostgreSQL, at 10,000 clients of three sets with
// realistic token sizes, next to the least the same work costs through libpq:
// the store's full load against the same SELECT read into plain strings, and
// one merge of a set against the same locked read-and-write transaction.
//
//   postgresbench URI [clients]
//
// Prints one Markdown table; figures are medians of several runs.

#include "bench/benchfixtures.h"
#include "skills/store/credentialstore.h"
#include "skills/store/storeaddress.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTextStream>
#include <QTimer>

#include <libpq-fe.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <time.h>

namespace {

// This thread's CPU time in milliseconds: seconds × 1e3 plus nanoseconds / 1e6.
double cpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Sorts a copy and returns the element at size / 2. That is the median for an odd count and the
// upper of the two middle values for an even count, so 4 values give the third smallest. It needs
// at least one value.
double middle(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median wall time in ms; \a cpu (when given) receives the median CPU time
// of this thread over the same runs.
double medianMs(int runs, const std::function<bool()> &work, double *cpu = nullptr)
{
    // The first failed run returns -1 at once and leaves *cpu unchanged, so callers can tell a
    // failure from a time.
    std::vector<double> times, cpuTimes;
    for (int i = 0; i < runs; ++i) {
        QElapsedTimer clock;
        const double cpuBefore = cpuMs();
        clock.start();
        // Wall time and CPU time are taken around the same call, but each median is taken on its
        // own, so both medians need not come from the same run.
        if (!work())
            return -1;
        times.push_back(clock.nsecsElapsed() / 1e6);
        cpuTimes.push_back(cpuMs() - cpuBefore);
    }
    if (cpu)
        *cpu = middle(cpuTimes);
    return middle(times);
}

QString ms(double value, int decimals = 1)
{
    return QString::number(value, 'f', decimals) + QStringLiteral(" ms");
}

// Builds a libpq keyword=value string. The database is always included, host and user only when
// set, and port only when it is not negative, so libpq uses its own defaults for the rest.
// Database "bench" with port 5432 and nothing else gives "dbname=bench port=5432".
std::string conninfo(const skills::StoreAddress &address)
{
    std::string info = "dbname=" + address.database.toStdString();
    if (!address.host.isEmpty())
        info += " host=" + address.host.toStdString();
    if (address.port >= 0)
        info += " port=" + std::to_string(address.port);
    if (!address.user.isEmpty())
        info += " user=" + address.user.toStdString();
    return info;
}

// Frees the result in every case and reports whether its status was the expected one, so a chain
// of ok(...) && ok(...) frees each result it runs. Statements that return rows must pass
// PGRES_TUPLES_OK.
bool ok(PGresult *result, ExecStatusType expected = PGRES_COMMAND_OK)
{
    const bool good = PQresultStatus(result) == expected;
    PQclear(result);
    return good;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTextStream out(stdout);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() < 2) {
        err << "usage: postgresbench URI [clients]" << Qt::endl;
        return 2;
    }
    const QString uri = args.at(1);
    // Defaults to 10,000 clients when no count is given.
    const int clients = args.size() > 2 ? args.at(2).toInt() : 10000;
    skills::StoreAddress address;
    QString error;
    // Only PostgreSQL addresses are accepted, and any other kind exits with 2.
    if (!skills::StoreAddress::parse(uri, &address, &error) || address.kind != skills::StoreAddress::Kind::Postgres) {
        err << "not a postgresql:// URI: " << error << Qt::endl;
        return 2;
    }
    PGconn *connection = PQconnectdb(conninfo(address).c_str());
    if (PQstatus(connection) != CONNECTION_OK) {
        err << "libpq: " << PQerrorMessage(connection) << Qt::endl;
        return 2;
    }
    // Drops these tables before seeding, so nothing from an earlier run remains in them. The
    // results of the drops are freed without being checked.
    for (const char *table :
         {"credentials", "api_keys", "renewal_leases", "renewal_log", "token_receipts", "store_changes", "store_feed"})
        PQclear(PQexec(connection, (std::string("DROP TABLE IF EXISTS ") + table + " CASCADE").c_str()));

    err << "seeding " << clients << " clients..." << Qt::endl;
    {
        // The seeding store lives in its own scope, so it is gone before any figure is timed.
        skills::CredentialStore seed;
        if (!seed.loadFromFile(uri, &error)) {
            err << error << Qt::endl;
            return 2;
        }
        seed.setWatchInterval(0);
        QStringList names;
        for (int i = 0; i < clients; ++i)
            names.append(bench::clientName(i));
        // updateClients hands each named client to the lambda. The lambda takes the second
        // space-separated word of the name as the index, so it relies on clientName(i) carrying i
        // there, and fills in sampleProfile(index)'s sets.
        const bool seeded = seed.updateClients(
            names,
            [](skills::ClientProfile &stored, bool, QString *) {
                const int index = stored.name.section(QLatin1Char(' '), 1).toInt();
                stored.services = bench::sampleProfile(index).services;
                return true;
            },
            &error);
        if (!seeded) {
            err << error << Qt::endl;
            return 2;
        }
    }

    skills::CredentialStore store;
    double loadCpu = 0;
    // Seven full loads into the same store, reporting the median wall time and the median CPU
    // time.
    const double load = medianMs(
        7, [&] { return store.loadFromFile(uri, &error); }, &loadCpu);
    store.setWatchInterval(0);
    // The floor selects the same 15 columns in the store's order, and each value is copied into a
    // std::string with its explicit length.
    const char *select = "SELECT client_name, service_name, client_id, client_secret, refresh_token, access_token, "
                         "expires_at, tenant_id, scope, token_type, id_token, region, environment, endpoint, realm_id "
                         "FROM credentials ORDER BY LOWER(client_name), LOWER(service_name)";
    const double loadFloor = medianMs(7, [&] {
        PGresult *result = PQexec(connection, select);
        if (PQresultStatus(result) != PGRES_TUPLES_OK) {
            PQclear(result);
            return false;
        }
        std::vector<std::string> values;
        values.reserve(size_t(PQntuples(result)) * 15);
        for (int row = 0; row < PQntuples(result); ++row) {
            for (int column = 0; column < 15; ++column)
                values.emplace_back(PQgetvalue(result, row, column), size_t(PQgetlength(result, row, column)));
        }
        PQclear(result);
        return !values.empty();
    });

    // Every merge targets the middle client. revision keeps rising across the store's runs and the
    // floor's runs, so every write carries a new token.
    const QString target = bench::clientName(clients / 2);
    int revision = 0;
    const double write = medianMs(15, [&] {
        ++revision;
        return store.mergeServices(
            target, {{QStringLiteral("xero"), bench::sampleCredential(QStringLiteral("xero"), clients / 2, revision)}},
            &error);
    });
    const std::string client = target.toStdString();
    const double writeFloor = medianMs(15, [&] {
        ++revision;
        const skills::ServiceCredential set = bench::sampleCredential(QStringLiteral("xero"), clients / 2, revision);
        const std::string token = set.accessToken.toStdString();
        const char *lockParams[] = {client.c_str()};
        const char *writeParams[] = {client.c_str(), token.c_str()};
        // The floor's transaction takes a transaction-scoped advisory lock keyed by a hash of the
        // client name, reads the client's rows, updates one token and commits. && stops at the
        // first failed step, so that run counts as failed.
        return ok(PQexec(connection, "BEGIN"))
            && ok(PQexecParams(connection, "SELECT pg_advisory_xact_lock(7271, hashtext($1))", 1, nullptr, lockParams,
                               nullptr, nullptr, 0),
                  PGRES_TUPLES_OK)
            && ok(PQexecParams(connection, "SELECT * FROM credentials WHERE client_name = $1", 1, nullptr, lockParams,
                               nullptr, nullptr, 0),
                  PGRES_TUPLES_OK)
            && ok(PQexecParams(
                connection, "UPDATE credentials SET access_token = $2 WHERE client_name = $1 AND service_name = 'xero'",
                2, nullptr, writeParams, nullptr, nullptr, 0))
            && ok(PQexec(connection, "COMMIT"));
    });
    // The libpq connection is closed here, and the remaining figures use stores only.
    PQfinish(connection);

    // Another program's write of one client (one set's new tokens, as a
    // renewal stores them) shown by an open store: from the writer's commit
    // to the watcher's clientsChanged, told by NOTIFY and read from the
    // feed; and the cost of checkForChanges() taking such a write in.
    skills::CredentialStore watcher;
    skills::CredentialStore writer;
    if (!watcher.loadFromFile(uri, &error) || !writer.loadFromFile(uri, &error)) {
        err << error << Qt::endl;
        return 2;
    }
    // Only the writer gets interval 0; the watcher keeps its default watch so it can be told of
    // changes.
    writer.setWatchInterval(0);
    int reloads = 0;
    // reloads counts full reloads of both the watcher and the polled store, and the check after
    // the loops demands none.
    QObject::connect(&watcher, &skills::CredentialStore::reloaded, [&reloads] { ++reloads; });
    QObject::connect(&store, &skills::CredentialStore::reloaded, [&reloads] { ++reloads; });
    int round = 0;
    // round numbers every write across both loops. The index steps by 997 modulo clients, so with
    // 10,000 clients rounds 1 and 2 write clients 997 and 1994, and revision 5000 + round gives
    // each write a new token.
    const auto writeOne = [&](int *index) {
        *index = (++round * 997) % clients;
        return writer.mergeServices(
            bench::clientName(*index),
            {{QStringLiteral("xero"), bench::sampleCredential(QStringLiteral("xero"), *index, 5000 + round)}}, &error);
    };
    // Timed from the writer's commit returning: the writer's own work is
    // the merge figure above, not the watcher's.
    std::vector<double> shownTimes, shownCpuTimes;
    for (int i = 0; i < 15; ++i) {
        int index = 0;
        QEventLoop loop;
        QStringList named;
        // The handler is connected before the write, so a signal that arrives quickly is not lost.
        // It records the names and ends the loop.
        const auto connection =
            QObject::connect(&watcher, &skills::CredentialStore::clientsChanged, [&](const QStringList &names) {
                named = names;
                loop.quit();
            });
        // The five-second limit is tied to loop. If no signal comes, the loop ends with named
        // empty and the check below fails. The timer goes away with loop, so it cannot end a later
        // pass's loop.
        QTimer::singleShot(5000, &loop, &QEventLoop::quit);
        if (!writeOne(&index)) {
            err << error << Qt::endl;
            return 2;
        }
        QElapsedTimer clock;
        const double cpuBefore = cpuMs();
        // The clock starts after writeOne returns, so the figure covers only the span from the
        // commit to the watcher's signal.
        clock.start();
        loop.exec();
        shownTimes.push_back(clock.nsecsElapsed() / 1e6);
        shownCpuTimes.push_back(cpuMs() - cpuBefore);
        // The handler refers to this pass's loop and named, which no longer exist on the next
        // pass, so it must be disconnected here.
        QObject::disconnect(connection);
        if (named != QStringList{bench::clientName(index)}) {
            err << "the open store did not name the client written" << Qt::endl;
            return 2;
        }
    }
    const double shown = middle(shownTimes);
    const double shownCpu = middle(shownCpuTimes);
    // The same write taken in by a store that is asked, not told.
    std::vector<double> checkTimes, checkCpu;
    for (int i = 0; i < 15; ++i) {
        int index = 0;
        if (!writeOne(&index)) {
            err << error << Qt::endl;
            return 2;
        }
        QElapsedTimer clock;
        const double cpuBefore = cpuMs();
        clock.start();
        if (!store.checkForChanges(&error)) {
            err << error << Qt::endl;
            return 2;
        }
        checkTimes.push_back(clock.nsecsElapsed() / 1e6);
        checkCpu.push_back(cpuMs() - cpuBefore);
        // Compares the stored access token of the written client with the one derived from the
        // same index and round, which is the value writeOne just wrote.
        const skills::ClientProfile *seen = store.findClient(bench::clientName(index));
        if (!seen
            || seen->services.value(QStringLiteral("xero")).accessToken
                != bench::sampleCredential(QStringLiteral("xero"), index, 5000 + round).accessToken) {
            err << "the open store did not take the write in" << Qt::endl;
            return 2;
        }
    }
    const double check = middle(checkTimes);
    if (shown < 0 || reloads != 0) {
        err << "another program's write was not shown client by client" << Qt::endl;
        return 2;
    }

    // Load and merge are shown as store over floor. The two watch rows are shown as a percentage
    // of a full load, so 2 ms against 400 ms is 0.50 %.
    out << "| PostgreSQL, " << clients << " clients × 3 sets | store | floor | ratio | target |\n";
    out << "|---|---:|---:|---:|---:|\n";
    out << "| load | " << ms(load) << " (CPU " << ms(loadCpu) << ") | " << ms(loadFloor) << " (libpq) | "
        << QString::number(load / loadFloor, 'f', 2) << "× | ≤ 1.5× |\n";
    out << "| merge one set | " << ms(write, 2) << " | " << ms(writeFloor, 2) << " (libpq) | "
        << QString::number(write / writeFloor, 'f', 2) << "× | ≤ 2× |\n";
    out << "| another program's write of 1 client shown by an open store (commit to `clientsChanged`) | "
        << ms(shown, 2) << " (CPU " << ms(shownCpu, 2) << ") | " << ms(load) << " (full load) | "
        << QString::number(100 * shown / load, 'f', 2) << " % | ≤ 2 % |\n";
    out << "| `checkForChanges` taking in another program's write of 1 client | " << ms(check, 2) << " (CPU "
        << ms(middle(checkCpu), 2) << ") | " << ms(load) << " (full load) | "
        << QString::number(100 * check / load, 'f', 2) << " % | ≤ 2 % |\n";
    return 0;
}
