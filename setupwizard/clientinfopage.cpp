#include "setupwizard/clientinfopage.h"

#include <QFormLayout>
#include <QLineEdit>
#include <QVBoxLayout>

ClientInfoPage::ClientInfoPage(QWidget *parent)
    : QWizardPage(parent)
    , m_nameEdit(new QLineEdit(this))
{
    setTitle(tr("Client information"));
    setSubTitle(tr("Provide the display name for the client whose credentials will be stored."));

    m_nameEdit->setObjectName(QStringLiteral("clientNameEdit"));
    // The asterisk makes the wizard hold Next back while the field is empty.
    // Blanks count as filled here; the wizard refuses them when finishing.
    registerField(QStringLiteral("clientName*"), m_nameEdit);

    auto *layout = new QVBoxLayout(this);
    auto *form = new QFormLayout;
    form->addRow(tr("Client name:"), m_nameEdit);
    layout->addLayout(form);
}

QString ClientInfoPage::clientName() const
{
    return m_nameEdit->text().trimmed();
}
