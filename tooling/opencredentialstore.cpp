#include "tooling/opencredentialstore.h"

#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QCoreApplication>

namespace tooling {

bool openCredentialStore(skills::CredentialStore *store, const QString &path, WithoutStore without)
{
    QString error;
    if (store->loadFromFile(path, &error))
        return true;

    const QString reason = PlainTextBox::clipped(error);
    if (without == WithoutStore::Stop)
        PlainTextBox::critical(nullptr,
                               QCoreApplication::translate("tooling", "Unable to initialise credential database"),
                               reason);
    else
        PlainTextBox::warning(nullptr, QCoreApplication::translate("tooling", "Credentials not loaded"), reason);
    return false;
}

} // namespace tooling
