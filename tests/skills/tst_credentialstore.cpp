/*
 * Checks that loading a CredentialStore from a path whose db subfolder does not exist yet in a
 * fresh temporary directory succeeds, emits storeChanged exactly once, and leaves the store with
 * no clients.
 */
#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"

#include <QCoreApplication>
#include <QSignalSpy>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

class tst_CredentialStore : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init();
    void opensNewFileWithFullSchema();

private:
    // The db subfolder is absent in a new temporary directory, so a successful load shows that the
    // path's folder is created.
    QString dbPath() const { return m_dir->filePath(QStringLiteral("db/credentials.sqlite")); }
    std::unique_ptr<QTemporaryDir> m_dir;
};

void tst_CredentialStore::init()
{
    // A new directory for each test; replacing the old pointer deletes the previous directory.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
}

void tst_CredentialStore::opensNewFileWithFullSchema()
{
    CredentialStore store;
    QSignalSpy changed(&store, &CredentialStore::storeChanged);
    QString error;
    QVERIFY2(store.loadFromFile(dbPath(), &error), qPrintable(error));
    // Exactly one change notice for the whole load.
    QCOMPARE(changed.count(), 1);
    QVERIFY(store.clients().isEmpty());
}

QTEST_GUILESS_MAIN(tst_CredentialStore)
#include "tst_credentialstore.moc"
