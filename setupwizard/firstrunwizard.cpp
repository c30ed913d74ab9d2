#include "setupwizard/firstrunwizard.h"

#include "setupwizard/clientinfopage.h"
#include "setupwizard/servicecredentialpage.h"
#include "setupwizard/summarypage.h"
#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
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
        m_summaryPage->describe(m_clientPage->clientName(), enteredServices());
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

    const QMap<QString, skills::ServiceCredential> services = enteredServices();
    if (services.isEmpty()) {
        tooling::PlainTextBox::warning(this, tr("No services selected"),
                                       tr("Select at least one service to configure before finishing."));
        return;
    }

    // Merged into the client's rows as they are in the file now, so a set another
    // program stored since this store loaded is kept as well.
    QString error;
    if (!m_store || !m_store->mergeServices(name, services, &error)) {
        if (!m_store)
            error = tr("Credential database is not open");
        tooling::PlainTextBox::critical(this, tr("Unable to save credentials"), tooling::PlainTextBox::clipped(error));
        return;
    }

    QStringList saved;
    for (auto it = services.cbegin(); it != services.cend(); ++it)
        saved.append(skills::ServiceCatalog::displayNameOf(it.key()));
    tooling::PlainTextBox::information(this, tr("Setup complete"),
                                       tr("Saved for %1: %2.").arg(name, saved.join(tr(", "))));
    QWizard::accept();
}
