/*
 * Builds the graphical first-run wizard: a client page, one ServiceCredentialPage per setup
 * service from ServiceCatalog, and a summary page. As each service page is entered, it receives
 * the stored set of the named client, and the summary page receives the name and the pages.
 * Finishing validates the last page and requires a name and at least one checked service. It asks
 * before saving sets whose test failed, then merges the checked pages into the stored client
 * through CredentialStore::updateClient and reports what was saved. Cancelling with any input asks
 * first.
 */
#include "setupwizard/firstrunwizard.h"

#include "setupwizard/clientinfopage.h"
#include "setupwizard/servicecredentialpage.h"
#include "setupwizard/summarypage.h"
#include "skills/store/credentialstore.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/tokenownership.h"
#include "tooling/plaintextbox.h"

#include <QMap>
#include <QMessageBox>
#include <QPushButton>

FirstRunWizard::FirstRunWizard(skills::CredentialStore *store, QWidget *parent)
    : QWizard(parent)
    , m_store(store)
    , m_clientPage(new ClientInfoPage(store, this))
{
    setWindowTitle(tr("Tallyforge first-run setup"));
    setWizardStyle(QWizard::ModernStyle);
    setOption(QWizard::NoBackButtonOnStartPage);

    addPage(m_clientPage);
    // Pages follow the order of setupServices(). enteredServices, refusedServices and the save
    // callback all walk m_servicePages in that same order.
    for (const skills::ServiceCatalog::Service &service : skills::ServiceCatalog::setupServices()) {
        auto *page = new ServiceCredentialPage(service.key, service.setupName, this);
        m_servicePages.append(page);
        addPage(page);
    }
    m_summaryPage = new SummaryPage(store, this);
    addPage(m_summaryPage);
}

QMap<QString, skills::ServiceCredential> FirstRunWizard::enteredServices() const
{
    QMap<QString, skills::ServiceCredential> services;
    for (const ServiceCredentialPage *page : std::as_const(m_servicePages)) {
        if (page->isConfigured())
            services.insert(page->serviceKey(), page->credential());
    }
    return services;
}

bool FirstRunWizard::hasInput() const
{
    if (m_clientPage->hasInput())
        return true;
    for (const ServiceCredentialPage *page : std::as_const(m_servicePages)) {
        if (page->hasInput())
            return true;
    }
    return false;
}

void FirstRunWizard::initializePage(int id)
{
    if (page(id) == m_summaryPage)
        m_summaryPage->describe(m_clientPage->clientName(), m_servicePages);
    if (auto *servicePage = qobject_cast<ServiceCredentialPage *>(page(id))) {
        // A stored client's set is shown to change, not typed again: a
        // routine change of its ID keeps the secret and the tokens.
        const QString name = m_clientPage->clientName();
        std::optional<skills::ServiceCredential> stored;
        if (m_store) {
            // The store is reloaded first, so a set another program saved since loading is
            // offered. Names must match exactly; if several stored clients match and hold the
            // service, the last one in clients() wins.
            m_store->checkForChanges();
            for (const skills::ClientProfile &client : m_store->clients()) {
                if (client.name == name && client.services.contains(servicePage->serviceKey()))
                    stored = client.services.value(servicePage->serviceKey());
            }
        }
        // This runs even when nothing is stored, so the page can drop the values it showed for a
        // previously named client.
        servicePage->showStored(name, stored);
    }
    QWizard::initializePage(id);
}

void FirstRunWizard::reject()
{
    if (hasInput()) {
        QMessageBox box(QMessageBox::Question, tr("Discard entries?"), QString(), QMessageBox::NoButton, this);
        tooling::PlainTextBox::setTexts(&box, tr("The details typed so far have not been saved."),
                                        tr("Leaving now discards them."));
        QPushButton *discard = box.addButton(tr("Discard entries"), QMessageBox::DestructiveRole);
        QPushButton *keep = box.addButton(tr("Keep editing"), QMessageBox::RejectRole);
        box.setDefaultButton(keep);
        box.setEscapeButton(keep);
        // Discard is neither the default nor the Escape button, so Enter, Escape or closing the
        // box keeps the wizard open.
        box.exec();
        if (box.clickedButton() != discard)
            return;
    }
    QWizard::reject();
}

void FirstRunWizard::accept()
{
    // QWizard checks the last page only after accept() has run; check it first
    // so an incomplete set on that page is never saved.
    if (!validateCurrentPage())
        return;

    const QString name = m_clientPage->clientName();
    if (name.isEmpty()) {
        tooling::PlainTextBox::warning(this, tr("Client name required"), tr("Enter a client name before finishing."));
        return;
    }

    // Only checked service pages count here, whatever their fields hold.
    const QMap<QString, skills::ServiceCredential> services = enteredServices();
    if (services.isEmpty()) {
        tooling::PlainTextBox::warning(this, tr("No services selected"),
                                       tr("Select at least one service to configure before finishing."));
        return;
    }

    // A set the service refused is saved only when the operator says so.
    QStringList reasons;
    const QStringList refused = refusedServices(&reasons);
    if (!refused.isEmpty() && !confirmSavingRefused(refused, reasons))
        return;

    // The write callback clears reconnect on entry, so the list reflects only its last run.
    QStringList reconnect;
    if (!saveEntered(name, &reconnect))
        return;
    reportSaved(name, services.keys(), refused, reconnect);
    // The wizard closes only after a successful save. Every earlier return leaves it open for
    // correction.
    QWizard::accept();
}

QStringList FirstRunWizard::refusedServices(QStringList *reasons) const
{
    QStringList refused;
    for (const ServiceCredentialPage *page : std::as_const(m_servicePages)) {
        if (!page->isConfigured())
            continue;
        if (const std::optional<skills::CheckResult> refusal = page->refusal()) {
            refused.append(skills::ServiceCatalog::displayNameOf(page->serviceKey()));
            // The period turns the check message into a sentence. Entries in reasons line up index
            // by index with the returned names.
            reasons->append(refusal->message + QLatin1Char('.'));
        }
    }
    return refused;
}

bool FirstRunWizard::confirmSavingRefused(const QStringList &refused, const QStringList &reasons)
{
    QMessageBox box(QMessageBox::Warning, tr("Save refused credentials?"), QString(), QMessageBox::NoButton, this);
    tooling::PlainTextBox::setTexts(
        &box, tr("The test of the client ID and secret failed for: %1. Save them anyway?").arg(refused.join(tr(", "))),
        reasons.join(QLatin1Char('\n')));
    QPushButton *save = box.addButton(tr("Save anyway"), QMessageBox::DestructiveRole);
    QPushButton *back = box.addButton(tr("Don't save"), QMessageBox::RejectRole);
    box.setDefaultButton(back);
    box.setEscapeButton(back);
    box.exec();
    // Any answer other than Save anyway, including Escape, counts as no.
    return box.clickedButton() == save;
}

bool FirstRunWizard::saveEntered(const QString &name, QStringList *reconnect)
{
    // Written into the client's rows as they are in the file now, so a set
    // another program stored, or tokens it renewed, since this store loaded
    // are kept as well.
    QString error;
    // The callback edits the client's row in place and always returns true. Its bool and error
    // arguments are not used.
    const auto write = [this, reconnect](skills::ClientProfile &stored, bool, QString *) {
        reconnect->clear();
        for (const ServiceCredentialPage *page : std::as_const(m_servicePages)) {
            if (!page->isConfigured())
                continue;
            const QString key = page->serviceKey();
            const std::optional<skills::ServiceCredential> old =
                stored.services.contains(key) ? std::optional(stored.services.value(key)) : std::nullopt;
            const skills::ServiceCredential written = page->credentialOver(old);
            // Only a replaced set can drop a connection. The display name is collected for the
            // report.
            if (old && skills::TokenOwnership::dropsConnection(*old, written))
                reconnect->append(skills::ServiceCatalog::displayNameOf(key));
            stored.services.insert(key, written);
        }
        return true;
    };
    // A null store and a failed update share one error box. The store's message is clipped before
    // it is shown.
    if (!m_store || !m_store->updateClient(name, write, &error)) {
        if (!m_store)
            error = tr("Credential database is not open");
        tooling::PlainTextBox::critical(this, tr("Unable to save credentials"), tooling::PlainTextBox::clipped(error));
        return false;
    }
    return true;
}

void FirstRunWizard::reportSaved(const QString &name, const QStringList &services, const QStringList &refused,
                                 const QStringList &reconnect)
{
    QStringList saved;
    for (const QString &key : services)
        saved.append(skills::ServiceCatalog::displayNameOf(key));
    // The store has recorded that these need a sign-in; the operator hears it here.
    QString reconnectText;
    // Example: if reconnect holds two services A and B for client C, the text " Reconnect A, B for
    // C (sign in again): ..." is appended to whichever message follows.
    if (!reconnect.isEmpty())
        reconnectText = QLatin1Char(' ')
            + tr("Reconnect %1 for %2 (sign in again): the client ID changed, and the tokens of the old one were "
                 "dropped.")
                  .arg(reconnect.join(tr(", ")), name);
    // A warning replaces the information box when any saved set was refused, and it names those
    // services so they can be fixed in another run.
    if (refused.isEmpty())
        tooling::PlainTextBox::information(this, tr("Setup complete"),
                                           tr("Saved for %1: %2.").arg(name, saved.join(tr(", "))) + reconnectText);
    else
        tooling::PlainTextBox::warning(this, tr("Saved with refused credentials"),
                                       tr("Saved for %1: %2. The service refused the client ID and secret of: %3; "
                                          "fix them and run the setup again.")
                                               .arg(name, saved.join(tr(", ")), refused.join(tr(", ")))
                                           + reconnectText);
}
