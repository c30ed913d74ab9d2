/*
 * Provides the temporary store helper. The constructor opens m_store on credentials.sqlite inside
 * the temporary directory and keeps any failure in m_error, which isOpen() reads. seed() and
 * stored() work through that open store, while storedInFile(), fileContent() and seedFile() each
 * open a separate CredentialStore on the file, so they see what reached the disk; openToRead() is
 * their shared open-or-warn step. The QVERIFY2 checks return only from the helper itself, not from
 * the calling test function.
 */
#include "tests/support/temporarystore.h"

#include <QFile>
#include <QTest>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

TemporaryStore::TemporaryStore()
{
    // An invalid directory leaves m_error set and the store never opened, so isOpen() is false.
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("no temporary directory: %1").arg(m_dir.errorString());
        return;
    }
    QString error;
    // When loadFromFile fails without a message, a fixed text is used so that m_error is never
    // empty on failure.
    if (!m_store.loadFromFile(path(), &error))
        m_error = error.isEmpty() ? QStringLiteral("the store did not open") : error;
}

QString TemporaryStore::path() const
{
    return filePath(QStringLiteral("credentials.sqlite"));
}

QString TemporaryStore::filePath(const QString &relative) const
{
    return m_dir.filePath(relative);
}

QString TemporaryStore::writeGarbage(const QString &relative, QString *openError) const
{
    const QString garbage = filePath(relative);
    QFile file(garbage);
    // A file that cannot be opened or is written short gives the empty path the header promises.
    if (!file.open(QIODevice::WriteOnly) || file.write(QByteArray(4096, 'x')) != 4096)
        return QString();
    file.close();
    // A separate store does the probe so m_store is untouched; only the message matters, and
    // openError must not be null.
    CredentialStore probe;
    openError->clear();
    probe.loadFromFile(garbage, openError);
    return garbage;
}

void TemporaryStore::seed(const QString &name, const QMap<QString, ServiceCredential> &services)
{
    QString error;
    QVERIFY2(m_store.addOrUpdateClient(ClientProfile{name, services}, &error), qPrintable(error));
}

ServiceCredential TemporaryStore::stored(const QString &client, const QString &service) const
{
    const ClientProfile *profile = m_store.findClient(client);
    // A missing client, or a missing service within it, both give a default ServiceCredential.
    return profile ? profile->services.value(service) : ServiceCredential();
}

ServiceCredential TemporaryStore::storedInFile(const QString &client, const QString &service) const
{
    CredentialStore reader;
    // A file that does not open logs a warning and also gives the default set.
    const ClientProfile *profile = openToRead(&reader, path()) ? reader.findClient(client) : nullptr;
    return profile ? profile->services.value(service) : ServiceCredential();
}

QList<ClientProfile> TemporaryStore::fileContent(const QString &path)
{
    CredentialStore reader;
    return openToRead(&reader, path) ? reader.clients() : QList<ClientProfile>();
}

bool TemporaryStore::openToRead(CredentialStore *reader, const QString &path)
{
    QString error;
    if (reader->loadFromFile(path, &error))
        return true;
    qWarning("cannot read back: %s", qPrintable(error));
    return false;
}

void TemporaryStore::seedFile(const QString &path, const QList<ClientProfile> &clients)
{
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(path, &error), qPrintable(error));
    // The first client that fails to store returns from seedFile; the later ones are not written.
    for (const ClientProfile &client : clients)
        QVERIFY2(store.addOrUpdateClient(client, &error), qPrintable(error));
}
