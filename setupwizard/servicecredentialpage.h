#ifndef SETUPWIZARD_SERVICECREDENTIALPAGE_H
#define SETUPWIZARD_SERVICECREDENTIALPAGE_H

#include "skills/checks/checkresult.h"
#include "skills/store/servicecredential.h"

#include <QElapsedTimer>
#include <QString>
#include <QWizardPage>

#include <optional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;

namespace skills {
class AppCredentialCheck;
}

/*! \brief One wizard page per offered service: whether the client uses it and,
 *  if so, that service's OAuth client credentials and a few optional values.
 *
 * Its test asks the service's token endpoint whether it accepts the client ID
 * and secret (never sending the entered refresh token); Deputy cannot be asked
 * and is reported as not checked. A stored Deputy set the broker connected
 * renews through the broker's app, so there the ID and secret may stay empty.
 * The page never touches the credential store; the wizard collects
 * credential() from every enabled page.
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
     *  endpoint, a bare host given its https); every other field is empty. A secret or refresh token left
     *  untyped over a stored one is empty here too. */
    skills::ServiceCredential credential() const;

    /*! Fills the page from \a stored, the set \a clientName holds (none: the
     *  client has no such set), when the page was not already filled for that
     *  client. The ID, region and environment are shown; a stored secret or
     *  refresh token is not, and is kept unless one is typed. */
    void showStored(const QString &clientName, const std::optional<skills::ServiceCredential> &stored);

    /*! What Finish writes over \a stored (none: no set is stored): the
     *  entered values, with an untyped secret or refresh token kept from the
     *  stored set. While the app's client ID stays the same the stored tokens
     *  are kept, whatever the secret; another client ID drops them, since
     *  they belong to the old app (skills::TokenOwnership). */
    skills::ServiceCredential credentialOver(const std::optional<skills::ServiceCredential> &stored) const;
    /*! Whether the entered client ID names another app than \a stored's. */
    bool changesApp(const skills::ServiceCredential &stored) const;

    /*! The last test's result when the service refused (or did not answer as
     *  it does to) exactly the client ID and secret now entered. */
    std::optional<skills::CheckResult> refusal() const;

    /*! Whether a test waits for the service's answer. */
    bool isChecking() const;

    /*! Whether any of the page's fields holds text. */
    bool hasInput() const;

    bool validatePage() override;

    /*! How long the test may wait for the service (30 s unless changed). */
    void setRequestTimeout(int msec);

public Q_SLOTS:
    /*! Stops waiting for the test's answer; what was sent stays sent. */
    void cancelCheck();

private Q_SLOTS:
    void handleTestClicked();
    void handleEnableToggled(bool enabled);

private:
    /*! Names the fields and fills the drop-downs with the values the service knows. */
    void setUpFields();
    void buildLayout();
    bool hasClientIdAndSecret() const;
    /*! Whether the page shows a stored set connected through the broker,
     *  which needs no client ID or secret of its own. */
    bool brokerConnected() const;
    /*! The typed secret, else the stored one. */
    QString effectiveSecret() const;
    void showCheckResult(const skills::CheckResult &result);
    void showProgress();
    void endCheck();
    void makeCheck();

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
    QPushButton *m_cancelButton = nullptr;
    skills::AppCredentialCheck *m_check = nullptr;
    int m_requestTimeoutMs = 0;
    QTimer *m_progressTimer = nullptr;
    QElapsedTimer m_checkClock;

    /*! The client the page was filled for, and the set it had then. */
    QString m_clientName;
    bool m_filled = false;
    std::optional<skills::ServiceCredential> m_stored;

    /*! What the last test asked about and what it found. */
    QString m_checkedId;
    QString m_checkedSecret;
    std::optional<skills::CheckResult> m_lastResult;
};

#endif
