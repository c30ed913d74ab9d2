// The credential database file itself, as another program or a damaged disk
// may leave it: the bytes become the file, and the store opens it, lists its
// clients and reads the API key. Whatever the file holds, the store must give
// a message, never crash.

#include "fuzz/fuzzcheck.h"
#include "skills/store/clientprofile.h"
#include "skills/store/credentialstore.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QString>
#include <QTemporaryDir>

#include <cstddef>
#include <cstdint>

namespace {

QTemporaryDir *workDirectory = nullptr;

// The driver warns about every damaged file; that is the expected outcome here
// and would only bury libFuzzer's own output.
void dropMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    // The SQL driver is a plugin, which Qt loads only with an application object.
    new QCoreApplication(*argc, *argv);
    qInstallMessageHandler(dropMessage);
    // Memory-backed when the system has it: every opening upgrades the schema
    // and syncs to disk, which would otherwise bound the runs a second.
    const QString shm = QStringLiteral("/dev/shm");
    workDirectory =
        QDir(shm).exists() ? new QTemporaryDir(shm + QStringLiteral("/tallyforge-fuzz-XXXXXX")) : new QTemporaryDir();
    return workDirectory->isValid() ? 0 : 1;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString path = workDirectory->filePath(QStringLiteral("credentials.sqlite"));
    // A header that asks for another journal mode leaves side files behind;
    // each input starts from its own bytes alone.
    for (const QString &suffix :
         {QString(), QStringLiteral("-journal"), QStringLiteral("-wal"), QStringLiteral("-shm")})
        QFile::remove(path + suffix);
    {
        QFile file(path);
        FUZZ_CHECK(file.open(QIODevice::WriteOnly));
        FUZZ_CHECK(file.write(reinterpret_cast<const char *>(data), static_cast<qint64>(size))
                   == static_cast<qint64>(size));
    }

    skills::CredentialStore store;
    QString error;
    const bool loaded = store.loadFromFile(path, &error);
    if (!loaded)
        FUZZ_CHECK(!error.isEmpty());

    const QList<skills::ClientProfile> clients = store.clients();
    for (const skills::ClientProfile &client : clients) {
        FUZZ_CHECK(!client.name.isEmpty());
        FUZZ_CHECK(store.findClient(client.name) != nullptr);
        store.servicesForClient(client.name);
    }

    QString keyError;
    const QString key = store.getAPIKey(&keyError);
    // A key and a message never come together.
    FUZZ_CHECK(key.isEmpty() || keyError.isEmpty());
    return 0;
}
