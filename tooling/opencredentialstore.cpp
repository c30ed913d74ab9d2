#include "tooling/opencredentialstore.h"

#include "skills/store/credentialstore.h"
#include "skills/store/storeaddress.h"
#include "tooling/plaintextbox.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QVariant>

namespace tooling {

namespace {

// Kept on the store itself, which is all a window is given.
constexpr char kMissingDatabase[] = "tooling_missingDatabase";

// The absolute path of a database file that is not there; empty for one that
// is, for a server's database and for what is no address at all.
QString missingFile(const QString &path)
{
    skills::StoreAddress address;
    QString unused; // a bad address is the store's to report
    if (path.trimmed().isEmpty() || !skills::StoreAddress::parse(path, &address, &unused)
        || address.kind != skills::StoreAddress::Kind::File)
        return QString();
    // A link to nothing is missing too: opening would make its target.
    const QFileInfo file(address.path);
    return file.exists() ? QString() : file.absoluteFilePath();
}

} // namespace

bool openCredentialStore(skills::CredentialStore *store, const QString &path, WithoutStore without)
{
    store->setProperty(kMissingDatabase, QVariant());
    if (without == WithoutStore::GoOnEmptyCreatingNothing) {
        // Opening makes the file and its folder; a program that only reads
        // leaves creating them to the programs that write.
        const QString missing = missingFile(path);
        if (!missing.isEmpty()) {
            store->setProperty(kMissingDatabase, missing);
            return false;
        }
    }

    QString error;
    if (store->loadFromFile(path, &error))
        return true;

    const QString reason = PlainTextBox::clipped(error);
    if (without == WithoutStore::Stop)
        PlainTextBox::critical(
            nullptr, QCoreApplication::translate("tooling", "Unable to initialise credential database"), reason);
    else
        PlainTextBox::warning(nullptr, QCoreApplication::translate("tooling", "Credentials not loaded"), reason);
    return false;
}

QString missingDatabase(const skills::CredentialStore *store)
{
    if (!store || !store->databasePath().isEmpty())
        return QString();
    return store->property(kMissingDatabase).toString();
}

} // namespace tooling
