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
//
// Exits 1 with a message on standard error at the first failure.

#include "skills/credentialstore.h"
#include "skills/tokenrefresher.h"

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
    for (QString *field : {&c.clientId, &c.clientSecret, &c.refreshToken, &c.accessToken, &c.expiresAt,
                           &c.tenantId, &c.scope, &c.tokenType, &c.idToken, &c.region, &c.environment,
                           &c.endpoint, &c.realmId})
        *field = value;
    return c;
}

int fail(const QString &message)
{
    QTextStream(stderr) << message << Qt::endl;
    return 1;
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
        QMetaObject::invokeMethod(&app, [&] { refresher.refreshTokens(args.value(2), args.value(3), args.value(4)); },
                                  Qt::QueuedConnection);
        app.exec();
        return status;
    }
    return fail(QStringLiteral("unknown mode ") + mode);
}
