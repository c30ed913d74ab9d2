#ifndef SETUPWIZARD_SERVICECREDENTIALPAGE_H
#define SETUPWIZARD_SERVICECREDENTIALPAGE_H

#include "skills/servicecredential.h"

#include <QString>
#include <QWizardPage>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

/*! \brief One wizard page per offered service: whether the client uses it and,
 *  if so, that service's OAuth client credentials and a few optional values.
 *
 * The page never touches the credential store; the wizard collects credential()
 * from every enabled page.
 */
class ServiceCredentialPage : public QWizardPage
{
    Q_OBJECT

public:
    ServiceCredentialPage(const QString &serviceKey, const QString &displayName, QWidget *parent = nullptr);

    /*! Whether the client uses this service (the enable box is checked). */
    bool isConfigured() const;
    QString serviceKey() const;
    /*! The five entered values, trimmed; every other field is empty. */
    skills::ServiceCredential credential() const;

    bool validatePage() override;

private Q_SLOTS:
    void handleTestClicked();
    void handleEnableToggled(bool enabled);

private:
    bool hasClientIdAndSecret() const;

    QString m_serviceKey;
    QString m_displayName;
    QCheckBox *m_enableBox = nullptr;
    QLineEdit *m_clientIdEdit = nullptr;
    QLineEdit *m_clientSecretEdit = nullptr;
    QLineEdit *m_refreshTokenEdit = nullptr;
    QLineEdit *m_regionEdit = nullptr;
    QLineEdit *m_environmentEdit = nullptr;
    QLabel *m_statusLabel = nullptr;
    QPushButton *m_testButton = nullptr;
};

#endif
