/*
 * A wizard page for one service's OAuth client ID, secret, refresh token, region and environment,
 * plus an endpoint for Deputy only. Before the page appears, FirstRunWizard calls showStored with
 * the client's stored set. After that, a blank secret means the stored one is kept, and
 * credentialOver merges the entered fields over the stored set for saving. The Test button runs an
 * AppCredentialCheck and shows elapsed seconds from a one-second timer until the check's finished
 * signal arrives. The result is kept together with the ID and secret it tested, so refusal()
 * reports only a failure that still matches the page.
 */
#include "setupwizard/servicecredentialpage.h"

#include "skills/checks/appcredentialcheck.h"
#include "skills/net/serviceendpoints.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/credentialfields.h"
#include "skills/store/tokenownership.h"
#include "tooling/plaintextbox.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCompleter>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// The regions each service's accounts are kept in, as their sign-in hosts name them.
QStringList knownRegions(const QString &serviceKey)
{
    // The empty entry lets the field start blank. Services other than Deputy and the QuickBooks
    // app get only that entry.
    if (serviceKey == skills::ServiceCatalog::Deputy)
        return {QString(), QStringLiteral("au"), QStringLiteral("uk"), QStringLiteral("na")};
    if (serviceKey == skills::ServiceCatalog::QuickBooksApp)
        return {QString(), QStringLiteral("US"), QStringLiteral("CA"), QStringLiteral("UK"), QStringLiteral("AU")};
    return {QString()};
}

QString keepPlaceholder()
{
    // This placeholder is shown in a secret field when the stored set has a value there, because
    // the field itself stays empty.
    return ServiceCredentialPage::tr("stored \u2014 keep");
}

} // namespace

ServiceCredentialPage::ServiceCredentialPage(const QString &serviceKey, const QString &displayName, QWidget *parent)
    : QWizardPage(parent)
    , m_serviceKey(serviceKey)
    , m_displayName(displayName)
    , m_enableBox(
          new QCheckBox(tr("Configure %1 access").arg(tooling::PlainTextBox::clippedForButton(displayName)), this))
    , m_clientIdEdit(new QLineEdit(this))
    , m_clientSecretEdit(new QLineEdit(this))
    , m_refreshTokenEdit(new QLineEdit(this))
    , m_regionBox(new QComboBox(this))
    , m_environmentBox(new QComboBox(this))
    , m_statusLabel(new QLabel(tr("Awaiting test."), this))
    , m_testButton(new QPushButton(tr("Test %1").arg(tooling::PlainTextBox::clippedForButton(displayName)), this))
    , m_cancelButton(new QPushButton(tr("Cancel Test"), this))
    , m_progressTimer(new QTimer(this))
{
    // makeCheck must run before anything uses m_check. A timeout passed later through
    // setRequestTimeout reaches this check and any replacement.
    makeCheck();
    setTitle(tr("%1 credentials").arg(displayName));
    setSubTitle(tr("Enter the OAuth credentials for %1. Disable the checkbox if this client does not use the service.")
                    .arg(displayName));

    setUpFields();
    buildLayout();

    connect(m_testButton, &QPushButton::clicked, this, &ServiceCredentialPage::handleTestClicked);
    connect(m_cancelButton, &QPushButton::clicked, this, &ServiceCredentialPage::cancelCheck);
    connect(m_progressTimer, &QTimer::timeout, this, &ServiceCredentialPage::showProgress);
    connect(m_enableBox, &QCheckBox::toggled, this, &ServiceCredentialPage::handleEnableToggled);
    // Called once directly because setChecked(true) in setUpFields ran before this connection
    // existed, so its toggled signal reached nothing.
    handleEnableToggled(true);
}

void ServiceCredentialPage::setUpFields()
{
    // Names let tests and accessibility tools tell the fields apart.
    m_enableBox->setObjectName(QStringLiteral("enableBox"));
    m_clientIdEdit->setObjectName(QStringLiteral("clientIdEdit"));
    m_clientSecretEdit->setObjectName(QStringLiteral("clientSecretEdit"));
    m_refreshTokenEdit->setObjectName(QStringLiteral("refreshTokenEdit"));
    // Drop-downs with the values the services know, still taking any text.
    for (QComboBox *box : {m_regionBox, m_environmentBox}) {
        box->setEditable(true);
        box->setInsertPolicy(QComboBox::NoInsert);
        // Stored as typed: a completion or Enter that ignored letter case
        // would turn "AU" into the list's "au".
        box->completer()->setCaseSensitivity(Qt::CaseSensitive);
    }
    m_environmentBox->addItems({QString(), QStringLiteral("production"), QStringLiteral("sandbox")});
    m_regionBox->addItems(knownRegions(m_serviceKey));
    m_regionBox->setObjectName(QStringLiteral("regionBox"));
    m_environmentBox->setObjectName(QStringLiteral("environmentBox"));
    m_regionBox->lineEdit()->setObjectName(QStringLiteral("regionEdit"));
    m_environmentBox->lineEdit()->setObjectName(QStringLiteral("environmentEdit"));
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    m_statusLabel->setTextFormat(Qt::PlainText);
    m_testButton->setObjectName(QStringLiteral("testButton"));
    m_cancelButton->setObjectName(QStringLiteral("cancelTestButton"));
    m_cancelButton->setVisible(false);
    // Each tick only refreshes the elapsed-time text. Whether the timer is active is also what
    // isChecking reports.
    m_progressTimer->setInterval(1000);

    m_enableBox->setChecked(true);
    m_clientSecretEdit->setEchoMode(QLineEdit::Password);
    m_refreshTokenEdit->setEchoMode(QLineEdit::Password);
}

void ServiceCredentialPage::buildLayout()
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_enableBox);
    auto *form = new QFormLayout;
    const auto label = [this](skills::CredentialFields::Member member) {
        return tr("%1:").arg(skills::CredentialFields::label(member, skills::CredentialFields::View::Setup));
    };
    form->addRow(label(&skills::ServiceCredential::clientId), m_clientIdEdit);
    form->addRow(label(&skills::ServiceCredential::clientSecret), m_clientSecretEdit);
    form->addRow(label(&skills::ServiceCredential::refreshToken), m_refreshTokenEdit);
    form->addRow(label(&skills::ServiceCredential::region), m_regionBox);
    form->addRow(label(&skills::ServiceCredential::environment), m_environmentBox);
    // Only Deputy gets the endpoint field. m_endpointEdit stays null for every other service, and
    // each use checks for that.
    if (m_serviceKey == skills::ServiceCatalog::Deputy) {
        // rosterprobe asks Deputy at the client's own install.
        m_endpointEdit = new QLineEdit(this);
        m_endpointEdit->setObjectName(QStringLiteral("endpointEdit"));
        m_endpointEdit->setPlaceholderText(tr("https://<install>.deputy.com; empty if not known yet"));
        form->addRow(label(&skills::ServiceCredential::endpoint), m_endpointEdit);
    }
    layout->addLayout(form);
    auto *buttons = new QHBoxLayout;
    buttons->addWidget(m_testButton);
    buttons->addWidget(m_cancelButton);
    buttons->addStretch(1);
    layout->addLayout(buttons);
    layout->addWidget(m_statusLabel);
    layout->addStretch(1);
}

void ServiceCredentialPage::makeCheck()
{
    m_check = new skills::AppCredentialCheck(this);
    // A replacement check made by cancelCheck carries over the timeout set earlier.
    if (m_requestTimeoutMs > 0)
        m_check->setRequestTimeout(m_requestTimeoutMs);
    connect(m_check, &skills::AppCredentialCheck::finished, this,
            [this](const QString &, const skills::CheckResult &result) { showCheckResult(result); });
}

void ServiceCredentialPage::setRequestTimeout(int msec)
{
    m_requestTimeoutMs = msec;
    m_check->setRequestTimeout(msec);
}

void ServiceCredentialPage::showStored(const QString &clientName,
                                       const std::optional<skills::ServiceCredential> &stored)
{
    // A repeat visit for the same client keeps what was typed. The first call, or a new client
    // name, goes on to refill the fields.
    if (m_filled && clientName == m_clientName)
        return; // what was typed since stays
    // Fields are overwritten when the new client has a stored set or the page last showed one. A
    // page that showed nothing stored keeps its typed text. Example: a first call with no stored
    // set leaves the fields alone; a later switch to a client with a stored set fills the ID,
    // region, environment and endpoint and clears both secret fields.
    const bool replaceTyped = (m_filled && m_stored) || stored;
    m_clientName = clientName;
    m_filled = true;
    m_stored = stored;
    if (replaceTyped) {
        // Stored secrets are never put into the fields. The fields are cleared, and the
        // placeholder says a stored value exists.
        m_clientIdEdit->setText(stored ? stored->clientId : QString());
        m_clientSecretEdit->clear();
        m_refreshTokenEdit->clear();
        m_regionBox->setEditText(stored ? stored->region : QString());
        m_environmentBox->setEditText(stored ? stored->environment : QString());
        if (m_endpointEdit)
            m_endpointEdit->setText(stored ? stored->endpoint : QString());
    }
    m_clientSecretEdit->setPlaceholderText(stored && !stored->clientSecret.isEmpty() ? keepPlaceholder() : QString());
    m_refreshTokenEdit->setPlaceholderText(stored && !stored->refreshToken.isEmpty() ? keepPlaceholder() : QString());
}

QString ServiceCredentialPage::effectiveSecret() const
{
    const QString typed = m_clientSecretEdit->text().trimmed();
    // A typed secret wins. With no stored set, an empty field stays empty. Otherwise the stored
    // secret is used, even when it is empty too.
    if (!typed.isEmpty() || !m_stored)
        return typed;
    return m_stored->clientSecret;
}

bool ServiceCredentialPage::changesApp(const skills::ServiceCredential &stored) const
{
    return skills::TokenOwnership::changesApp(stored, credential());
}

skills::ServiceCredential
ServiceCredentialPage::credentialOver(const std::optional<skills::ServiceCredential> &stored) const
{
    skills::ServiceCredential entered = credential();
    if (!stored)
        return entered;
    // A blank secret keeps the stored one. The whole set is then reconciled with the stored one
    // through TokenOwnership::writtenOver.
    if (entered.clientSecret.isEmpty())
        entered.clientSecret = stored->clientSecret;
    if (!m_endpointEdit)
        entered.endpoint = stored->endpoint; // not shown, so not meant to change
    return skills::TokenOwnership::writtenOver(*stored, entered);
}

bool ServiceCredentialPage::brokerConnected() const
{
    // True only when the page shows a stored set that holds tokens and the service renews through
    // the broker. Such a set passes validatePage without an ID and secret.
    return m_stored && skills::TokenOwnership::holdsTokens(*m_stored)
        && skills::ServiceCatalog::renewalOf(m_serviceKey) == skills::ServiceCatalog::Renewal::ThroughBroker;
}

std::optional<skills::CheckResult> ServiceCredentialPage::refusal() const
{
    // Only a Failed outcome counts as a refusal. NeedsReconnect, AppCredentialsRefused and
    // Temporary do not.
    if (!m_lastResult || m_lastResult->outcome != skills::CheckResult::Outcome::Failed)
        return std::nullopt;
    // The result no longer applies once the ID or the effective secret differs from what was
    // tested. Example: test ID A, then type B, and refusal() is empty even though the test failed.
    if (m_checkedId != m_clientIdEdit->text().trimmed() || m_checkedSecret != effectiveSecret())
        return std::nullopt;
    return m_lastResult;
}

bool ServiceCredentialPage::isChecking() const
{
    return m_progressTimer->isActive();
}

bool ServiceCredentialPage::isConfigured() const
{
    return m_enableBox->isChecked();
}

QString ServiceCredentialPage::serviceKey() const
{
    return m_serviceKey;
}

skills::ServiceCredential ServiceCredentialPage::credential() const
{
    skills::ServiceCredential credential;
    credential.clientId = m_clientIdEdit->text().trimmed();
    credential.clientSecret = m_clientSecretEdit->text().trimmed();
    credential.refreshToken = m_refreshTokenEdit->text().trimmed();
    credential.region = m_regionBox->currentText().trimmed();
    credential.environment = m_environmentBox->currentText().trimmed();
    if (m_endpointEdit)
        credential.endpoint = skills::ServiceEndpoints::completedDeputyEndpoint(m_endpointEdit->text());
    return credential;
}

bool ServiceCredentialPage::hasInput() const
{
    // The text is not trimmed, so white space alone counts as input for the discard question.
    for (const QString &text :
         {m_clientIdEdit->text(), m_clientSecretEdit->text(), m_refreshTokenEdit->text(), m_regionBox->currentText(),
          m_environmentBox->currentText(), m_endpointEdit ? m_endpointEdit->text() : QString()}) {
        if (!text.isEmpty())
            return true;
    }
    return false;
}

bool ServiceCredentialPage::hasClientIdAndSecret() const
{
    // A stored secret counts, so a stored client can pass with the secret field left blank.
    return !m_clientIdEdit->text().trimmed().isEmpty() && !effectiveSecret().isEmpty();
}

bool ServiceCredentialPage::validatePage()
{
    // An unchecked page passes without any checks, so a skipped service never blocks the wizard.
    if (!isConfigured())
        return true;
    const QString typed = m_endpointEdit ? m_endpointEdit->text().trimmed() : QString();
    const QString endpoint = skills::ServiceEndpoints::completedDeputyEndpoint(typed);
    if (!endpoint.isEmpty() && !skills::ServiceEndpoints::deputyEndpointProblem(endpoint).isEmpty()) {
        // The same rule rosterprobe sends a token by: nothing else is worth storing.
        tooling::PlainTextBox::warning(
            this, tr("Endpoint not accepted"),
            tr("%1 is not an https address under deputy.com (for example https://acme.au.deputy.com). "
               "Leave it empty if it is not known yet.")
                .arg(tooling::PlainTextBox::clipped(typed)));
        return false;
    }
    if (endpoint != typed)
        m_endpointEdit->setText(endpoint); // what will be stored, shown before it is
    // A set the broker connected renews through the broker's own app.
    if (hasClientIdAndSecret() || brokerConnected())
        return true;
    tooling::PlainTextBox::warning(this, tr("Missing information"),
                                   tr("Client ID and Client Secret are required for %1.").arg(m_displayName));
    return false;
}

void ServiceCredentialPage::handleTestClicked()
{
    if (isChecking())
        return;
    if (!hasClientIdAndSecret()) {
        tooling::PlainTextBox::warning(
            this, tr("Missing information"),
            tr("Provide both Client ID and Client Secret before testing %1.").arg(m_displayName));
        m_statusLabel->setText(tr("Test failed: incomplete details."));
        return;
    }
    // One test at a time; the button comes back with the answer.
    m_testButton->setEnabled(false);
    // The tested ID and secret are kept so refusal() can tell whether the result still describes
    // the page.
    m_checkedId = m_clientIdEdit->text().trimmed();
    m_checkedSecret = effectiveSecret();
    // Clearing the old result means refusal() reports nothing while a test is running.
    m_lastResult.reset();
    m_checkClock.start();
    m_progressTimer->start();
    m_cancelButton->setVisible(true);
    // The first progress text is shown at once instead of after the first one-second tick.
    showProgress();
    m_check->start(m_serviceKey, m_checkedId, m_checkedSecret);
}

void ServiceCredentialPage::showProgress()
{
    const qint64 seconds = m_checkClock.elapsed() / 1000;
    const QString client = m_clientName.isEmpty() ? QString() : tr(" for %1").arg(m_clientName);
    tooling::PlainTextBox::setLabelText(
        m_statusLabel,
        tr("Asking %1 about the client ID and secret%2... %3 s").arg(m_displayName, client).arg(seconds));
}

void ServiceCredentialPage::endCheck()
{
    m_progressTimer->stop();
    m_cancelButton->setVisible(false);
    // The Test button comes back only if the page is still checked. Unchecking during a test
    // leaves it disabled.
    m_testButton->setEnabled(isConfigured());
}

void ServiceCredentialPage::cancelCheck()
{
    if (!isChecking())
        return;
    // The request may be out already; only the wait ends, and no answer that
    // still comes is taken for the values now on the page.
    m_check->disconnect(this);
    // deleteLater defers the deletion to the event loop, and makeCheck gives the page a new check
    // right away so the next Test works.
    m_check->deleteLater();
    makeCheck();
    endCheck();
    // Clearing the result keeps an earlier failure from being reported by refusal().
    m_lastResult.reset();
    m_statusLabel->setText(tr("%1: test cancelled; not checked.").arg(m_displayName));
}

void ServiceCredentialPage::showCheckResult(const skills::CheckResult &result)
{
    // The check ends before the modal box opens, so the timer stops and the buttons are restored
    // first.
    endCheck();
    m_lastResult = result;
    const QString title = tr("%1 connection test").arg(m_displayName);
    const QString message = tooling::PlainTextBox::clipped(result.message);
    // Each outcome sets the label and opens a box. All four failing outcomes share one warning,
    // although refusal() counts only Failed.
    switch (result.outcome) {
        case skills::CheckResult::Outcome::Ok:
            m_statusLabel->setText(tr("Last test: %1.").arg(message));
            tooling::PlainTextBox::information(this, title, message + QLatin1Char('.'));
            return;
        case skills::CheckResult::Outcome::NotChecked:
            m_statusLabel->setText(tr("%1: not checked (%2).").arg(m_displayName, message));
            tooling::PlainTextBox::information(this, title, tr("%1: not checked (%2).").arg(m_displayName, message));
            return;
        case skills::CheckResult::Outcome::Failed:
        case skills::CheckResult::Outcome::NeedsReconnect:
        case skills::CheckResult::Outcome::AppCredentialsRefused:
        case skills::CheckResult::Outcome::Temporary:
            m_statusLabel->setText(tr("Test failed: %1.").arg(message));
            tooling::PlainTextBox::warning(this, title, message + QLatin1Char('.'));
            return;
    }
}

void ServiceCredentialPage::handleEnableToggled(bool enabled)
{
    for (QWidget *widget : {static_cast<QWidget *>(m_clientIdEdit), static_cast<QWidget *>(m_clientSecretEdit),
                            static_cast<QWidget *>(m_refreshTokenEdit), static_cast<QWidget *>(m_regionBox),
                            static_cast<QWidget *>(m_environmentBox), static_cast<QWidget *>(m_testButton)})
        widget->setEnabled(enabled);
    if (m_endpointEdit)
        m_endpointEdit->setEnabled(enabled);
    // The status resets on every toggle, which replaces any test result shown so far.
    m_statusLabel->setText(enabled ? tr("Awaiting test.") : tr("%1 configuration skipped.").arg(m_displayName));
}
