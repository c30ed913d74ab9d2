#include "skills/services/emptystoreadvice.h"

#include "skills/store/credentiallocation.h"
#include "skills/store/sqlitefile.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/storeaddress.h"

#include <QDir>
#include <QFile>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

#include <sqlite3.h>

namespace skills {

namespace {

bool isSameFile(const QString &a, const QString &b)
{
    const QFileInfo first(a);
    const QFileInfo second(b);
    if (first.exists() && second.exists())
        return first.canonicalFilePath() == second.canonicalFilePath();
    return QDir::cleanPath(first.absoluteFilePath()) == QDir::cleanPath(second.absoluteFilePath());
}

bool looksLikeAddress(const QString &database)
{
    return database.contains(QLatin1String("://"));
}

} // namespace

QString EmptyStoreAdvice::shellQuoted(const QString &word)
{
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_@%+=:,./-]+$"));
    if (plain.match(word).hasMatch())
        return word;
    QString quoted = word;
    quoted.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + quoted + QLatin1Char('\'');
}

QString EmptyStoreAdvice::commandFor(const QString &program, const QString &database)
{
    return program + QLatin1String(" -c ") + shellQuoted(database);
}

namespace {

// How long the look at another database may take.
constexpr qint64 kLookMs = 300;

} // namespace

int EmptyStoreAdvice::clientsInFile(const QString &path, const QString &serviceKey)
{
    // Never a file or a folder of its own: a path that is not there stays so.
    const QFileInfo file(path);
    if (looksLikeAddress(path) || !file.isFile())
        return -1;
    const QString absolute = file.absoluteFilePath();

    // SQLite makes the log and its index to read a file in write-ahead-log
    // mode, read-only connection or not. With both in place (a writer holds
    // the file) they are read as they are; with neither, the file is whole
    // and is read as unchanging; anything between is left alone.
    QString parameters = QStringLiteral("mode=ro");
    if (SqliteFile::isInWalMode(absolute)) {
        const bool log = QFileInfo::exists(absolute + QLatin1String("-wal"));
        const bool index = QFileInfo::exists(absolute + QLatin1String("-shm"));
        if (log && index)
            parameters += QLatin1String("&readonly_shm=1");
        else if (!log && !index)
            parameters += QLatin1String("&immutable=1");
        else
            return -1;
    }
    QUrl uri = QUrl::fromLocalFile(absolute);
    uri.setQuery(parameters);

    sqlite3 *connection = nullptr;
    const QByteArray name = uri.toString(QUrl::FullyEncoded).toUtf8();
    int count = -1;
    if (sqlite3_open_v2(name.constData(), &connection, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(connection, 200);
        // Another user's file may define "credentials" as anything, an
        // endless recursive view included: the look is a hint, so it gets a
        // fraction of a second and a file that takes longer is unreadable.
        QElapsedTimer clock;
        clock.start();
        sqlite3_progress_handler(
            connection, 1000,
            [](void *started) { return static_cast<QElapsedTimer *>(started)->hasExpired(kLookMs) ? 1 : 0; }, &clock);
        const char *sql = serviceKey.isEmpty()
            ? "SELECT COUNT(DISTINCT client_name) FROM credentials"
            : "SELECT COUNT(DISTINCT client_name) FROM credentials WHERE service_name = ?1";
        sqlite3_stmt *statement = nullptr;
        if (sqlite3_prepare_v2(connection, sql, -1, &statement, nullptr) == SQLITE_OK) {
            const QByteArray key = serviceKey.toUtf8();
            if (!serviceKey.isEmpty())
                sqlite3_bind_text(statement, 1, key.constData(), int(key.size()), SQLITE_TRANSIENT);
            const int step = sqlite3_step(statement);
            if (step == SQLITE_ROW)
                count = sqlite3_column_int(statement, 0);
            else if (step == SQLITE_INTERRUPT)
                count = TooSlow;
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(connection);
    return count;
}

QStringList EmptyStoreAdvice::defaultDatabases()
{
    return {perUserCredentialPath(), programRelativeCredentialPath()};
}

QString EmptyStoreAdvice::text(Shows shows, const QString &database, const QString &program)
{
    return text(shows, database, program, defaultDatabases());
}

QString EmptyStoreAdvice::text(Shows shows, const QString &database, const QString &program,
                               const QStringList &otherDatabases)
{
    const QString self = program.isEmpty() ? QFileInfo(QCoreApplication::applicationFilePath()).fileName() : program;
    // Named as people read it; the commands carry the address as it is passed on.
    const QString shown = StoreAddress::readable(database);
    QStringList sentences;
    if (database.isEmpty()) {
        sentences.append(tr("No credential database is open."));
    } else if (shows == Shows::QuickBooksConnections) {
        sentences.append(tr("No QuickBooks clients in %1.").arg(shown));
        sentences.append(tr("A QuickBooks client appears here after File \u2192 Connect New Account, not after a "
                            "setup: setupwizard and setupconsole store only the app's credentials."));
    } else if (!looksLikeAddress(database) && !QFileInfo::exists(database)) {
        // A program that only reads left it missing rather than make it.
        sentences.append(tr("No credential database at %1; setupwizard, setupconsole or \"tallyforge import\" "
                            "creates one: %2 (or, in a terminal: %3).")
                             .arg(shown, commandFor(QStringLiteral("setupwizard"), database),
                                  commandFor(QStringLiteral("setupconsole"), database)));
    } else {
        sentences.append(tr("No clients in %1.").arg(shown));
        sentences.append(tr("Add one to this file with: %1 (or, in a terminal: %2).")
                             .arg(commandFor(QStringLiteral("setupwizard"), database),
                                  commandFor(QStringLiteral("setupconsole"), database)));
    }

    const QString serviceKey =
        shows == Shows::QuickBooksConnections ? QString(ServiceCatalog::QuickBooksConnection) : QString();
    for (const QString &other : otherDatabases) {
        if (other.isEmpty() || (!database.isEmpty() && isSameFile(other, database)))
            continue;
        const int clients = clientsInFile(other, serviceKey);
        if (clients == TooSlow) {
            sentences.append(
                tr("The other default database, %1, is unreadable: it did not answer in time.").arg(other));
            continue;
        }
        if (clients <= 0)
            continue;
        const QString held = shows == Shows::QuickBooksConnections
            ? (clients == 1 ? tr("1 QuickBooks client") : tr("%1 QuickBooks clients").arg(clients))
            : (clients == 1 ? tr("1 client") : tr("%1 clients").arg(clients));
        sentences.append(tr("The other default database, %1, holds %2; open it with: %3.")
                             .arg(other, held, commandFor(self, other)));
    }
    return sentences.join(QLatin1Char(' '));
}

} // namespace skills
