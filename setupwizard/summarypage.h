#ifndef SETUPWIZARD_SUMMARYPAGE_H
#define SETUPWIZARD_SUMMARYPAGE_H

#include "skills/store/servicecredential.h"

#include <QMap>
#include <QString>
#include <QWizardPage>

class QLabel;
class ServiceCredentialPage;

namespace skills {
class CredentialStore;
}

/*! \brief The wizard's last page: what Finish will write.
 *
 * Lists each credential set that will be written and, for each stored set it
 * replaces, the stored fields that would be lost, so the operator can go back
 * before anything is written, and each set the service refused when it was
 * tested. Below, it names the database Finish writes to.
 */
class SummaryPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit SummaryPage(skills::CredentialStore *store, QWidget *parent = nullptr);

    /*! Shows what writing the configured \a pages into \a clientName would
     *  do, as the client is stored now: the sets written, the stored fields
     *  they lose, the sets a changed app leaves to reconnect, and every set whose
     *  client ID and secret the service refused when tested. */
    void describe(const QString &clientName, const QList<ServiceCredentialPage *> &pages);
    QString summaryText() const;

private:
    skills::CredentialStore *m_store = nullptr;
    QLabel *m_summary = nullptr;
};

#endif
