/*
 * Builds the wizard's closing page and fills its one label with a line-per-set account of what
 * Finish would write for one client. describe() rereads the store and finds the client by exact
 * name. For each enabled ServiceCredentialPage it compares the stored set with what
 * credentialOver() would write, noting lost fields, a dropped connection and a refused test.
 * Stored services that no page writes are listed as kept. The page reads the store but never
 * writes to it, and the label shows only the text of the last describe() call.
 */
#include "setupwizard/summarypage.h"

#include "setupwizard/servicecredentialpage.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/tokenownership.h"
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
    // Selectable so the summary can be copied; mouse-only flags leave it uneditable.
    m_summary->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_summary);
    layout->addStretch(1);
    // The wizard has no status bar; the last look before writing names the file.
    layout->addWidget(new tooling::DatabaseLabel(store, this));
    // Marks the page final so the wizard offers Finish here.
    setFinalPage(true);
}

void SummaryPage::describe(const QString &clientName, const QList<ServiceCredentialPage *> &pages)
{
    // Matched exactly, as the write matches it.
    std::optional<skills::ClientProfile> stored;
    // With no store, the client and every set are reported as new.
    if (m_store) {
        // What the file holds now: another program may have written since.
        m_store->checkForChanges();
        for (const skills::ClientProfile &client : m_store->clients()) {
            // If several stored clients shared the name, the last one wins.
            if (client.name == clientName)
                stored = client;
        }
    }

    QStringList lines;
    lines.append(stored ? tr("Client: %1 (stored)").arg(clientName) : tr("Client: %1 (new)").arg(clientName));
    QStringList writtenKeys;
    for (const ServiceCredentialPage *page : pages) {
        if (!page->isConfigured())
            continue;
        const QString key = page->serviceKey();
        // Every enabled page's key is kept, so the loop over stored services below lists only the
        // ones no page writes.
        writtenKeys.append(key);
        const QString label = skills::ServiceCatalog::displayNameOf(key);
        // With no stored set for this key there is nothing to lose, so no comparison is made.
        if (!stored || !stored->services.contains(key)) {
            lines.append(tr("• %1: a new set will be written.").arg(label));
        } else {
            const skills::ServiceCredential old = stored->services.value(key);
            // credentialOver() keeps an untyped secret or refresh token from old, so lostFields()
            // sees only values that really change.
            const skills::ServiceCredential written = page->credentialOver(old);
            const QStringList lost = skills::CredentialFields::lostFields(old, written);
            QString line = lost.isEmpty()
                ? tr("• %1: replaces the stored set; no stored value is lost.").arg(label)
                : tr("• %1: replaces the stored set; these stored fields would be lost or changed: %2.")
                      .arg(label, lost.join(tr(", ")));
            if (skills::TokenOwnership::dropsConnection(old, written))
                line += QLatin1Char(' ')
                    + tr("The client ID changed: the stored tokens belong to the old one and are dropped, and "
                         "the set will have to be reconnected.");
            lines.append(line);
        }
        // refusal() has a value only while the entered ID and secret match the last test's, so
        // retyping either after a failed test removes this warning.
        if (const std::optional<skills::CheckResult> refusal = page->refusal())
            lines.append(tr("  The test of this client ID and secret failed: %1. Finish asks before saving it.")
                             .arg(refusal->message));
    }
    // For example, with every page disabled the summary is the client line, this line, then one
    // "kept" line per stored set.
    if (writtenKeys.isEmpty())
        lines.append(tr("No service is selected: nothing will be written."));
    if (stored) {
        for (auto it = stored->services.cbegin(); it != stored->services.cend(); ++it) {
            if (writtenKeys.contains(it.key()))
                continue;
            lines.append(tr("• %1: kept as stored.").arg(skills::ServiceCatalog::displayNameOf(it.key())));
        }
    }
    tooling::PlainTextBox::setLabelText(m_summary, lines.join(QLatin1Char('\n')));
}

QString SummaryPage::summaryText() const
{
    // Empty before the first describe(); afterwards the text describe() last set.
    return m_summary->text();
}
