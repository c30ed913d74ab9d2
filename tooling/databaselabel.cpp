#include "tooling/databaselabel.h"

#include "skills/credentialstore.h"
#include "skills/storeaddress.h"
#include "tooling/plaintextbox.h"

namespace tooling {

DatabaseLabel::DatabaseLabel(const skills::CredentialStore *store, QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("databaseLabel"));
    setTextFormat(Qt::PlainText);
    // A PostgreSQL address as people read it: decoded, and never with a
    // password (the store refuses one).
    const QString path = store ? skills::StoreAddress::readable(store->databasePath()) : QString();
    setText(path.isEmpty() ? tr("No credential database open") : tr("Database: %1").arg(PlainTextBox::clipped(path)));
    setToolTip(path);
}

} // namespace tooling
