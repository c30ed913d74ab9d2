#ifndef SETUPWIZARD_FIRSTRUNWIZARD_H
#define SETUPWIZARD_FIRSTRUNWIZARD_H

#include <QList>
#include <QMap>
#include <QStringList>
#include "skills/store/servicecredential.h"
#include <QWizard>

namespace skills {
class CredentialStore;
}

class ClientInfoPage;
class ServiceCredentialPage;
class SummaryPage;

/*! \brief The graphical first-run setup: asks for a client's name and its
 *  QuickBooks, Xero and Deputy credentials and saves them into the client.
 *
 * Saving merges the entered sets into the client as the database holds it at
 * that moment, so sets the wizard does not offer (or pages left unchecked)
 * are never lost. A summary page before Finish says which stored sets the
 * entered ones replace and which stored fields that would lose, and leaving
 * with anything typed asks first.
 */
class FirstRunWizard : public QWizard
{
    Q_OBJECT

public:
    explicit FirstRunWizard(skills::CredentialStore *store, QWidget *parent = nullptr);

    void accept() override;
    void reject() override;

    ClientInfoPage *clientPage() const { return m_clientPage; }
    QList<ServiceCredentialPage *> servicePages() const { return m_servicePages; }
    SummaryPage *summaryPage() const { return m_summaryPage; }

protected:
    void initializePage(int id) override;

private:
    QMap<QString, skills::ServiceCredential> enteredServices() const;
    bool hasInput() const;
    /*! The names of the checked services whose test the service refused,
     *  with each one's reason appended to \a reasons. */
    QStringList refusedServices(QStringList *reasons) const;
    /*! Asks whether the \a refused sets are saved all the same. */
    bool confirmSavingRefused(const QStringList &refused, const QStringList &reasons);
    /*! Writes the checked pages' sets into \a name's stored client;
     *  \a reconnect receives the services whose tokens went with a changed
     *  client ID. Says so in a message box when it fails. */
    bool saveEntered(const QString &name, QStringList *reconnect);
    /*! Tells the operator which \a services were saved for \a name, which of
     *  them were \a refused and which need a new sign-in. */
    void reportSaved(const QString &name, const QStringList &services, const QStringList &refused,
                     const QStringList &reconnect);

    skills::CredentialStore *m_store = nullptr;
    ClientInfoPage *m_clientPage = nullptr;
    QList<ServiceCredentialPage *> m_servicePages;
    SummaryPage *m_summaryPage = nullptr;
};

#endif
