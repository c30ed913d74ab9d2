#include "setupwizard/firstrunwizard.h"

#include "setupwizard/clientinfopage.h"
#include "setupwizard/servicecredentialpage.h"
#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tooling/plaintextbox.h"

#include <QMap>

FirstRunWizard::FirstRunWizard(skills::CredentialStore *store, QWidget *parent)
    : QWizard(parent)
    , m_store(store)
    , m_clientPage(new ClientInfoPage(this))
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

    QMap<QString, skills::ServiceCredential> services;
    for (const ServiceCredentialPage *page : std::as_const(m_servicePages)) {
        if (page->isConfigured())
            services.insert(page->serviceKey(), page->credential());
    }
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

    tooling::PlainTextBox::information(this, tr("Setup complete"), tr("Credentials saved successfully."));
    QWizard::accept();
}
