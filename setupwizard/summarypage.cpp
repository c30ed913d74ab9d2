#include "setupwizard/summarypage.h"

#include "skills/credentialfields.h"
#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tooling/databaselabel.h"
#include "tooling/plaintextbox.h"

#include <QLabel>
#include <QVBoxLayout>

SummaryPage::SummaryPage(skills::CredentialStore *store, QWidget *parent)
    : QWizardPage(parent)
    , m_store(store)
    , m_summary(new QLabel(this))
{
    setTitle(tr("Summary"));
    setSubTitle(tr("Check what will be saved. Go back to change anything; nothing is written before Finish."));
    m_summary->setObjectName(QStringLiteral("summaryLabel"));
    m_summary->setWordWrap(true);
    m_summary->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_summary);
    layout->addStretch(1);
    // The wizard has no status bar; the last look before writing names the file.
    layout->addWidget(new tooling::DatabaseLabel(store, this));
    setFinalPage(true);
}

void SummaryPage::describe(const QString &clientName, const QMap<QString, skills::ServiceCredential> &services)
{
    // Matched exactly, as the write matches it.
    const skills::ClientProfile *stored = nullptr;
    QList<skills::ClientProfile> clients;
    if (m_store) {
        // What the file holds now: another program may have written since.
        m_store->checkForChanges();
        clients = m_store->clients();
    }
    for (const skills::ClientProfile &client : std::as_const(clients)) {
        if (client.name == clientName)
            stored = &client;
    }

    QStringList lines;
    lines.append(stored ? tr("Client: %1 (stored)").arg(clientName) : tr("Client: %1 (new)").arg(clientName));
    if (services.isEmpty())
        lines.append(tr("No service is selected: nothing will be written."));
    for (auto it = services.cbegin(); it != services.cend(); ++it) {
        const QString label = skills::ServiceCatalog::displayNameOf(it.key());
        if (!stored || !stored->services.contains(it.key())) {
            lines.append(tr("• %1: a new set will be written.").arg(label));
            continue;
        }
        const QStringList lost = skills::CredentialFields::lostFields(stored->services.value(it.key()), it.value());
        if (lost.isEmpty())
            lines.append(tr("• %1: replaces the stored set; no stored value is lost.").arg(label));
        else
            lines.append(tr("• %1: replaces the stored set; these stored fields would be lost or changed: %2.")
                             .arg(label, lost.join(tr(", "))));
    }
    if (stored) {
        for (auto it = stored->services.cbegin(); it != stored->services.cend(); ++it) {
            if (services.contains(it.key()))
                continue;
            lines.append(tr("• %1: kept as stored.").arg(skills::ServiceCatalog::displayNameOf(it.key())));
        }
    }
    tooling::PlainTextBox::setLabelText(m_summary, lines.join(QLatin1Char('\n')));
}

QString SummaryPage::summaryText() const
{
    return m_summary->text();
}
