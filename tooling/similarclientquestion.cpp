#include "tooling/similarclientquestion.h"

#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QMessageBox>
#include <QPushButton>

namespace tooling {

QString SimilarClientQuestion::storedTwin(const skills::CredentialStore &store, const QString &name)
{
    if (store.findClient(name, Qt::CaseSensitive))
        return QString();
    const skills::ClientProfile *twin = store.findClient(name, Qt::CaseInsensitive);
    return twin ? twin->name : QString();
}

std::optional<QString> SimilarClientQuestion::ask(QWidget *parent, skills::CredentialStore *store, const QString &typed)
{
    const QString name = typed.trimmed();
    store->checkForChanges();
    const QString twin = storedTwin(*store, name);
    if (twin.isEmpty())
        return typed;

    QMessageBox box(QMessageBox::Question, tr("Similar client stored"), QString(), QMessageBox::NoButton, parent);
    PlainTextBox::setTexts(
        &box, tr("A client named \"%1\" is stored. Did you mean that client?").arg(PlainTextBox::clipped(twin)),
        tr("A name that differs only in letter case is stored as a second client."));
    QPushButton *useStored = box.addButton(tr("Use \"%1\"").arg(PlainTextBox::clipped(twin)), QMessageBox::AcceptRole);
    QPushButton *createNew =
        box.addButton(tr("Create \"%1\"").arg(PlainTextBox::clipped(name)), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    box.setDefaultButton(useStored);
    box.exec();
    if (box.clickedButton() == useStored)
        return twin;
    if (box.clickedButton() == createNew)
        return typed;
    return std::nullopt;
}

} // namespace tooling
