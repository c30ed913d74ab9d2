#include "tooling/databaselabel.h"

#include "skills/credentialstore.h"
#include "tooling/plaintextbox.h"

namespace tooling {

DatabaseLabel::DatabaseLabel(const skills::CredentialStore *store, QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("databaseLabel"));
    setTextFormat(Qt::PlainText);
    const QString path = store ? store->databasePath() : QString();
    setText(path.isEmpty() ? tr("No credential database open") : tr("Database: %1").arg(PlainTextBox::clipped(path)));
    setToolTip(path);
}

} // namespace tooling
