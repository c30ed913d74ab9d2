/*
 * A wizard page that asks for a client name through an editable combo box listing the stored
 * client names. The list is refilled from the store each time the page is shown, and any typed
 * text is kept. Next is enabled only while the trimmed name is non-empty. Leaving the page asks
 * SimilarClientQuestion, which may put a stored name in place of the typed one or keep the
 * operator on the page.
 */
#include "setupwizard/clientinfopage.h"

#include "skills/store/credentialstore.h"
#include "skills/common/namecollation.h"
#include "tooling/plaintextbox.h"
#include "tooling/similarclientquestion.h"

#include <QComboBox>
#include <QCompleter>
#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

ClientInfoPage::ClientInfoPage(skills::CredentialStore *store, QWidget *parent)
    : QWizardPage(parent)
    , m_store(store)
    , m_nameBox(new QComboBox(this))
{
    setTitle(tr("Client information"));
    setSubTitle(tr("Choose a stored client or type the name of a new one."));

    m_nameBox->setEditable(true);
    // Picking fills the field; it never adds what was typed to the list.
    m_nameBox->setInsertPolicy(QComboBox::NoInsert);
    m_nameBox->setObjectName(QStringLiteral("clientNameBox"));
    m_nameEdit = m_nameBox->lineEdit();
    m_nameEdit->setObjectName(QStringLiteral("clientNameEdit"));
    m_nameBox->completer()->setCaseSensitivity(Qt::CaseInsensitive);
    m_nameBox->completer()->setFilterMode(Qt::MatchContains);
    registerField(QStringLiteral("clientName"), m_nameEdit);
    // Re-evaluates isComplete on each keystroke, so Next follows whether the trimmed name is
    // empty.
    connect(m_nameEdit, &QLineEdit::textChanged, this, &QWizardPage::completeChanged);

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    form->addRow(tr("Client name:"), m_nameBox);
    layout->addLayout(form);

    fillStoredClients();
}

void ClientInfoPage::fillStoredClients()
{
    QStringList names;
    if (m_store) {
        for (const skills::ClientProfile &client : m_store->clients())
            names.append(client.name);
    }
    skills::NameCollation::sort(names);
    // The typed text is saved here because clear, addItems and setCurrentIndex all change the
    // edit's text. Restoring it keeps a name entered before the page was shown again.
    const QString typed = m_nameEdit->text();
    m_nameBox->clear();
    m_nameBox->addItems(names);
    // An empty field at first: nothing is chosen for the operator.
    m_nameBox->setCurrentIndex(-1);
    m_nameEdit->setText(typed);
}

void ClientInfoPage::initializePage()
{
    fillStoredClients();
}

QString ClientInfoPage::clientName() const
{
    return m_nameEdit->text().trimmed();
}

bool ClientInfoPage::hasInput() const
{
    // Unlike isComplete, this counts white space alone as input, so FirstRunWizard::reject still
    // asks before discarding it.
    return !m_nameEdit->text().isEmpty();
}

bool ClientInfoPage::isComplete() const
{
    return !clientName().isEmpty();
}

bool ClientInfoPage::validatePage()
{
    const QString name = clientName();
    if (name.isEmpty()) {
        tooling::PlainTextBox::warning(this, tr("Client name required"), tr("Enter a client name."));
        return false;
    }
    if (!m_store)
        return true;
    const std::optional<QString> chosen = tooling::SimilarClientQuestion::ask(this, m_store, name);
    if (!chosen)
        return false;
    if (*chosen != name)
        m_nameEdit->setText(*chosen);
    return true;
}
