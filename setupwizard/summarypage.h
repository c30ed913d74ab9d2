#ifndef SETUPWIZARD_SUMMARYPAGE_H
#define SETUPWIZARD_SUMMARYPAGE_H

#include "skills/servicecredential.h"

#include <QMap>
#include <QString>
#include <QWizardPage>

class QLabel;

namespace skills {
class CredentialStore;
}

/*! \brief The wizard's last page: what Finish will write.
 *
 * Lists each credential set that will be written and, for each stored set it
 * replaces, the stored fields that would be lost, so the operator can go back
 * before anything is written. Below, it names the database Finish writes to.
 */
class SummaryPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit SummaryPage(skills::CredentialStore *store, QWidget *parent = nullptr);

    /*! Shows what writing \a services into \a clientName would do. */
    void describe(const QString &clientName, const QMap<QString, skills::ServiceCredential> &services);
    QString summaryText() const;

private:
    skills::CredentialStore *m_store = nullptr;
    QLabel *m_summary = nullptr;
};

#endif
