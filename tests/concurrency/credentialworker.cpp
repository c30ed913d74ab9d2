// Drives one CredentialStore from its own process for the multi-process tests.
//
//   credentialworker merge <db> <client> <service> <count> <tag>
//       <count> merges of one set; every field holds "<tag>-<i>".
//   credentialworker spread <db> <client> <prefix> <count>
//       <count> merges, each adding the new set "<prefix>-<i>".
//   credentialworker generations <db> <clients> <count>
//       replaces each of <clients> clients with three sets whose every field
//       holds "g<n>", for n = 1..<count>; prints n after each round.
//   credentialworker read <db> <count>
//       <count> full loads; checks every client is internally consistent.
//   credentialworker stale <db> <client> <service> <value>
//       loads, prints "loaded", waits for a line on stdin, then merges one set.
//   credentialworker renew <db> <client> <service> <token url> <timeout ms>
//       loads, prints "loaded", waits for a line on stdin, then renews the set
//       (Xero at <token url>, otherwise the broker at <token url>) and prints
//       "renewed" or "failed: <message>".
//   credentialworker lease <db> <client> <service>
//       takes the renewal lease of the set and gives it back, nothing else.
//   credentialworker script <db>
//       runs the tab-separated commands read from stdin, one a line:
//         put <client> <service> <value>       merges one set
//         replace <client> <value> [<service>...]  stores exactly these sets
//         remove <client>                      removes the client
//         lease <client> <service>             takes and gives back the lease
//         key <value>                          stores the API key
//         check                                looks for other programs' changes
//       and after each prints "same" when the store's list equals a fresh load
//       of the file, "differs" when not, or "failed: <message>".
//
// Exits 1 with a message on standard error at the first failure.

#include "skills/store/credentialstore.h"
#include "skills/renewal/tokenrefresher.h"

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

namespace {

ServiceCredential filled(const QString &value)
{
    ServiceCredential c;
    for (QString *field : {&c.clientId, &c.clientSecret, &c.refreshToken, &c.accessToken, &c.expiresAt, &c.tenantId,
                           &c.scope, &c.tokenType, &c.idToken, &c.region, &c.environment, &c.endpoint, &c.realmId})
        *field = value;
    return c;
}

int fail(const QString &message)
{
    QTextStream(stderr) << message << Qt::endl;
    return 1;
}

bool leaseOnly(CredentialStore &store, const QString &client, const QString &service, QString *error)
{
    ClientProfile current;
    const QString holder = QStringLiteral("worker-%1").arg(QCoreApplication::applicationPid());
    if (store.takeRenewalLease(client, service, holder, 60000, &current, error) != CredentialStore::LeaseState::Taken)
        return false;
    return store.releaseRenewalLease(client, service, holder, error);
}

// One command of the script mode; false with \a error set when the store refused.
bool runCommand(CredentialStore &store, const QStringList &words, QString *error)
{
    const QString command = words.value(0);
    if (command == QLatin1String("put"))
        return store.mergeServices(words.value(1), {{words.value(2), filled(words.value(3))}}, error);
    if (command == QLatin1String("replace")) {
        ClientProfile profile;
        profile.name = words.value(1);
        for (const QString &service : words.mid(3))
            profile.services.insert(service, filled(words.value(2)));
        return store.addOrUpdateClient(profile, error);
    }
    if (command == QLatin1String("remove")) {
        // Removing a client that is not stored reports false with no message.
        const bool removed = store.removeClient(words.value(1), error);
        return removed || error->isEmpty();
    }
    if (command == QLatin1String("lease"))
        return leaseOnly(store, words.value(1), words.value(2), error);
    if (command == QLatin1String("key"))
        return store.setAPIKey(CredentialStore::apiKeyPrefix() + words.value(1), error);
    if (command == QLatin1String("check"))
        return store.checkForChanges(error);
    *error = QStringLiteral("unknown command ") + command;
    return false;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    const QString mode = args.value(0);
    const QString db = args.value(1);

    CredentialStore store;
    QString error;
    if (!store.loadFromFile(db, &error))
        return fail(QStringLiteral("open: ") + error);

    QTextStream out(stdout);
    if (mode == QLatin1String("merge")) {
        const QString client = args.value(2), service = args.value(3), tag = args.value(5);
        const int count = args.value(4).toInt();
        for (int i = 0; i < count; ++i) {
            if (!store.mergeServices(client, {{service, filled(QStringLiteral("%1-%2").arg(tag).arg(i))}}, &error))
                return fail(QStringLiteral("merge %1: ").arg(i) + error);
        }
        return 0;
    }
    if (mode == QLatin1String("spread")) {
        const QString client = args.value(2), prefix = args.value(3);
        const int count = args.value(4).toInt();
        for (int i = 0; i < count; ++i) {
            const QString key = QStringLiteral("%1-%2").arg(prefix).arg(i);
            if (!store.mergeServices(client, {{key, filled(key)}}, &error))
                return fail(QStringLiteral("spread %1: ").arg(i) + error);
        }
        return 0;
    }
    if (mode == QLatin1String("generations")) {
        const int clients = args.value(2).toInt();
        const int count = args.value(3).toInt();
        for (int n = 1; n <= count; ++n) {
            const QString value = QStringLiteral("g%1").arg(n);
            for (int c = 0; c < clients; ++c) {
                ClientProfile profile;
                profile.name = QStringLiteral("client-%1").arg(c);
                for (const char *key : {"deputy", "qbo", "xero"})
                    profile.services.insert(QString::fromLatin1(key), filled(value));
                if (!store.addOrUpdateClient(profile, &error))
                    return fail(QStringLiteral("generation %1: ").arg(n) + error);
            }
            out << n << Qt::endl;
        }
        return 0;
    }
    if (mode == QLatin1String("read")) {
        const int count = args.value(2).toInt();
        for (int i = 0; i < count; ++i) {
            if (!store.loadFromFile(db, &error))
                return fail(QStringLiteral("read %1: ").arg(i) + error);
            for (const ClientProfile &profile : store.clients()) {
                for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
                    if (it.value() != filled(it.value().clientId))
                        return fail(QStringLiteral("torn set %1/%2").arg(profile.name, it.key()));
                }
            }
        }
        return 0;
    }
    if (mode == QLatin1String("stale")) {
        out << "loaded" << Qt::endl;
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            return fail(QStringLiteral("no go signal"));
        if (!store.mergeServices(args.value(2), {{args.value(3), filled(args.value(4))}}, &error))
            return fail(QStringLiteral("stale merge: ") + error);
        return 0;
    }
    if (mode == QLatin1String("renew")) {
        out << "loaded" << Qt::endl;
        char line[64];
        if (!std::fgets(line, sizeof line, stdin))
            return fail(QStringLiteral("no go signal"));
        skills::TokenRefresher refresher(&store);
        refresher.setXeroTokenUrl(QUrl(args.value(4)));
        refresher.setRequestTimeout(args.value(5).toInt());
        int status = 1;
        QObject::connect(&refresher, &skills::TokenRefresher::refreshSuccess, &app, [&] {
            out << "renewed" << Qt::endl;
            status = 0;
            app.quit();
        });
        QObject::connect(&refresher, &skills::TokenRefresher::refreshFailed, &app,
                         [&](const QString &, const QString &, const QString &message) {
                             out << "failed: " << message << Qt::endl;
                             app.quit();
                         });
        QMetaObject::invokeMethod(
            &app, [&] { refresher.refreshTokens(args.value(2), args.value(3), args.value(4)); }, Qt::QueuedConnection);
        app.exec();
        return status;
    }
    if (mode == QLatin1String("lease")) {
        if (!leaseOnly(store, args.value(2), args.value(3), &error))
            return fail(QStringLiteral("lease: ") + error);
        return 0;
    }
    if (mode == QLatin1String("script")) {
        char line[4096];
        while (std::fgets(line, sizeof line, stdin)) {
            QString text = QString::fromUtf8(line);
            if (text.endsWith(QLatin1Char('\n')))
                text.chop(1);
            error.clear();
            if (!runCommand(store, text.split(QLatin1Char('\t')), &error)) {
                out << "failed: " << error << Qt::endl;
                continue;
            }
            CredentialStore fresh;
            fresh.setWatchInterval(0);
            if (!fresh.loadFromFile(db, &error)) {
                out << "failed: fresh load: " << error << Qt::endl;
                continue;
            }
            out << (fresh.clients() == store.clients() ? "same" : "differs") << Qt::endl;
        }
        return 0;
    }
    return fail(QStringLiteral("unknown mode ") + mode);
}
