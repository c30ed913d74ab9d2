/*
 * Looks up stored clients whose names match a typed name apart from letter case and, if any exist,
 * asks the operator whether one of them was meant. ask() rereads the store and collects the
 * matches through storedTwins(). It then builds one Use button per match, a Create button for the
 * typed name, and Cancel. The clicked button decides whether the stored name, the typed name or
 * nothing comes back.
 */
#include "tooling/similarclientquestion.h"

#include "skills/store/clienttwins.h"
#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QMessageBox>
#include <QPushButton>

namespace tooling {

QStringList SimilarClientQuestion::storedTwins(const skills::CredentialStore &store, const QString &name)
{
    return skills::ClientTwins::of(store, name);
}

std::optional<QString> SimilarClientQuestion::ask(QWidget *parent, skills::CredentialStore *store, const QString &typed)
{
    const QString name = typed.trimmed();
    store->checkForChanges();
    const QStringList twins = storedTwins(*store, name);
    // Returns typed untrimmed; only the lookup uses the trimmed name.
    if (twins.isEmpty())
        return typed;

    QMessageBox box(QMessageBox::Question, tr("Similar client stored"), QString(), QMessageBox::NoButton, parent);
    QString question;
    if (twins.size() == 1) {
        question =
            tr("A client named \"%1\" is stored. Did you mean that client?").arg(PlainTextBox::clipped(twins.first()));
    } else {
        QStringList quoted;
        for (const QString &twin : twins)
            quoted.append(tr("\"%1\"").arg(PlainTextBox::clipped(twin)));
        question = tr("Clients named %1 are stored. Did you mean one of them?").arg(quoted.join(tr(", ")));
    }
    PlainTextBox::setTexts(&box, question,
                           tr("A name that differs only in letter case is stored as a client of its own."));
    QList<QPushButton *> useStored;
    for (const QString &twin : twins)
        useStored.append(
            box.addButton(tr("Use \"%1\"").arg(PlainTextBox::clippedForButton(twin)), QMessageBox::AcceptRole));
    QPushButton *createNew =
        box.addButton(tr("Create \"%1\"").arg(PlainTextBox::clippedForButton(name)), QMessageBox::DestructiveRole);
    box.addButton(QMessageBox::Cancel);
    // twins is non-empty here, so useStored has a first entry; with a stored client as the
    // default, Enter picks it instead of creating a second one.
    box.setDefaultButton(useStored.first());
    box.exec();
    // The Use buttons were added in the order of twins, so the index maps straight back. For
    // example, with twins {"Acme", "ACME"} the second Use button gives 1 and "ACME" is returned.
    // Any other button gives -1.
    const qsizetype chosen = useStored.indexOf(box.clickedButton());
    if (chosen >= 0)
        return twins.at(chosen);
    // Create returns typed as entered, surrounding white space included, although its button
    // showed the trimmed name.
    if (box.clickedButton() == createNew)
        return typed;
    return std::nullopt;
}

} // namespace tooling
