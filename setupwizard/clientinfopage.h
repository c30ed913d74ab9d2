#ifndef SETUPWIZARD_CLIENTINFOPAGE_H
#define SETUPWIZARD_CLIENTINFOPAGE_H

#include <QString>
#include <QWizardPage>

class QComboBox;
class QLineEdit;

namespace skills {
class CredentialStore;
}

/*! \brief The wizard's first page: the display name of the client whose
 *  credentials are being set up.
 *
 * The stored clients are offered to pick from; a new name can be typed. A name
 * that differs from a stored one only in letter case is asked about before
 * leaving the page, since the store would keep it as a second client.
 */
class ClientInfoPage : public QWizardPage
{
    Q_OBJECT

public:
    explicit ClientInfoPage(skills::CredentialStore *store, QWidget *parent = nullptr);

    /*! The entered name without surrounding white space. */
    QString clientName() const;
    /*! Whether anything was typed or picked. */
    bool hasInput() const;

    void initializePage() override;
    bool isComplete() const override;
    bool validatePage() override;

private:
    void fillStoredClients();

    skills::CredentialStore *m_store = nullptr;
    QComboBox *m_nameBox = nullptr;
    QLineEdit *m_nameEdit = nullptr;
};

#endif
