#ifndef SETUPWIZARD_FIRSTRUNWIZARD_H
#define SETUPWIZARD_FIRSTRUNWIZARD_H

#include <QList>
#include <QWizard>

namespace skills {
class CredentialStore;
}

class ClientInfoPage;
class ServiceCredentialPage;

/*! \brief The graphical first-run setup: asks for a client's name and its
 *  QuickBooks, Xero and Deputy credentials and saves them into the client.
 *
 * Saving merges the entered sets into the client as the database holds it at
 * that moment, so sets the wizard does not offer (or pages left unchecked)
 * are never lost.
 */
class FirstRunWizard : public QWizard
{
    Q_OBJECT

public:
    explicit FirstRunWizard(skills::CredentialStore *store, QWidget *parent = nullptr);

    void accept() override;

    ClientInfoPage *clientPage() const { return m_clientPage; }
    QList<ServiceCredentialPage *> servicePages() const { return m_servicePages; }

private:
    skills::CredentialStore *m_store = nullptr;
    ClientInfoPage *m_clientPage = nullptr;
    QList<ServiceCredentialPage *> m_servicePages;
};

#endif
