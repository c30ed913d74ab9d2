#ifndef SETUPWIZARD_SERVICECREDENTIALPAGE_H
#define SETUPWIZARD_SERVICECREDENTIALPAGE_H

#include "skills/checkresult.h"
#include "skills/servicecredential.h"

#include <QString>
#include <QWizardPage>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace skills {
class AppCredentialCheck;
}

/*! \brief One wizard page per offered service: whether the client uses it and,
 *  if so, that service's OAuth client credentials and a few optional values.
 *
 * Its test asks the service's token endpoint whether it accepts the client ID
 * and secret (never sending the entered refresh token); Deputy cannot be asked
 * and is reported as not checked. The page never touches the credential store;
 * the wizard collects credential() from every enabled page.
 */
class ServiceCredentialPage : public QWizardPage
{
    Q_OBJECT

public:
    ServiceCredentialPage(const QString &serviceKey, const QString &displayName, QWidget *parent = nullptr);

    /*! Whether the client uses this service (the enable box is checked). */
    bool isConfigured() const;
    QString serviceKey() const;
    /*! The entered values, trimmed (the five every service has, and Deputy's
     *  endpoint); every other field is empty. */
    skills::ServiceCredential credential() const;

    /*! Whether any of the page's fields holds text. */
    bool hasInput() const;

    bool validatePage() override;

    /*! How long the test may wait for the service (30 s unless changed). */
    void setRequestTimeout(int msec);

private Q_SLOTS:
    void handleTestClicked();
    void handleEnableToggled(bool enabled);

private:
    bool hasClientIdAndSecret() const;
    void showCheckResult(const skills::CheckResult &result);

    QString m_serviceKey;
    QString m_displayName;
    QCheckBox *m_enableBox = nullptr;
    QLineEdit *m_clientIdEdit = nullptr;
    QLineEdit *m_clientSecretEdit = nullptr;
    QLineEdit *m_refreshTokenEdit = nullptr;
    QComboBox *m_regionBox = nullptr;
    QComboBox *m_environmentBox = nullptr;
    QLineEdit *m_endpointEdit = nullptr; // Deputy only: the client's install

    QLabel *m_statusLabel = nullptr;
    QPushButton *m_testButton = nullptr;
    skills::AppCredentialCheck *m_check = nullptr;
};

#endif
