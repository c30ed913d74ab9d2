/*
 * Carries a QuickBooks sign-in from the probe's signals to a saved credential. connectNewAccount
 * or reconnect starts it. The probe's signedIn reaches handleSignedIn, which keeps the tokens in a
 * SignIn and asks a CompanyLookup which company the realm is. When the lookup finishes,
 * finishSignIn logs the outcome and calls confirmCompany, which asks the operator when the realm
 * differs from the client's stored one or is held by another client. saveWithRetry then stores the
 * sign-in through the probe until a save succeeds or the operator gives up, and m_companyNames
 * keeps the company names seen, for later messages.
 */
#include "ledgerprobe/accountconnector.h"

#include "ledgerprobe/activitylog.h"

#include "skills/checks/companylookup.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"
#include "tooling/serviceprobe.h"
#include "tooling/similarclientquestion.h"

#include <QInputDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

using skills::ServiceCatalog;
using tooling::PlainTextBox;

// The window is the QObject parent, so the connector and the lookups parented to it are destroyed
// with the window.
AccountConnector::AccountConnector(tooling::ServiceProbe *probe, skills::CredentialStore *store, ActivityLog *log,
                                   QWidget *window)
    : QObject(window)
    , m_probe(probe)
    , m_store(store)
    , m_log(log)
    , m_window(window)
{
    connect(m_probe, &tooling::ServiceProbe::signInCancelled, this,
            [this](const QString &clientName) { report(tr("Sign-in for %1 cancelled").arg(clientName)); });
    // The sixth argument of signedIn is dropped; only the five fields a SignIn holds are passed
    // on.
    connect(m_probe, &tooling::ServiceProbe::signedIn, this,
            [this](const QString &clientName, const QString &accessToken, const QString &refreshToken,
                   const QString &expiresAt, const QString &realmId,
                   const QString &) { handleSignedIn(clientName, accessToken, refreshToken, expiresAt, realmId); });
    connect(m_probe, &tooling::ServiceProbe::signInFailed, this, &AccountConnector::handleSignInFailed);
    // Status text from the probe is logged and shown like any other step.
    connect(m_probe, &tooling::ServiceProbe::signInStatus, this, &AccountConnector::report);
}

void AccountConnector::setRequestTimeout(int msec)
{
    // Zero, the default, leaves each CompanyLookup with its own timeout; handleSignedIn passes
    // only a positive value on.
    m_requestTimeoutMs = msec;
}

void AccountConnector::noteCompany(const QString &realmId, const QString &name)
{
    // A later name for the same realm replaces the earlier one.
    m_companyNames.insert(realmId, name);
}

void AccountConnector::report(const QString &message)
{
    m_log->append(message);
    Q_EMIT statusChanged(message);
}

void AccountConnector::connectNewAccount()
{
    bool accepted = false;
    const QString typed =
        QInputDialog::getText(m_window, tr("Connect New Account"), tr("Enter a name for this QuickBooks connection:"),
                              QLineEdit::Normal, QString(), &accepted);
    // A cancelled dialogue or a name of blanks alone starts nothing.
    if (!accepted || typed.trimmed().isEmpty())
        return;
    // From here on the returned name is used, not the typed one; no value ends the flow.
    const std::optional<QString> name = tooling::SimilarClientQuestion::ask(m_window, m_store, typed);
    if (!name)
        return;

    // The start is logged before the attempt, but the status changes only when startSignIn returns
    // true.
    m_log->append(tr("Sign-in for %1 started").arg(*name));
    if (m_probe->startSignIn(*name))
        Q_EMIT statusChanged(tr("Sign-in for %1 started...").arg(*name));
}

void AccountConnector::reconnect(const QString &clientName)
{
    m_log->append(tr("Sign-in for %1 started").arg(clientName));
    if (m_probe->startSignIn(clientName))
        Q_EMIT statusChanged(tr("Reconnecting %1 to QuickBooks...").arg(clientName));
}

void AccountConnector::handleSignedIn(const QString &clientName, const QString &accessToken,
                                      const QString &refreshToken, const QString &expiresAt, const QString &realmId)
{
    m_log->append(tr("Sign-in for %1 succeeded: realm ID %2, token expires %3")
                      .arg(clientName, realmId, ActivityLog::expiryText(expiresAt)));
    Q_EMIT statusChanged(tr("Asking QuickBooks which company the sign-in for %1 is for...").arg(clientName));

    // The broker hands these tokens out once: they are kept here until saved.
    // QuickBooks is asked with them first, so nothing is said to work before
    // QuickBooks has answered, and the company can be named before a client
    // is moved to another one.
    const SignIn signIn{clientName, accessToken, refreshToken, expiresAt, realmId};
    // Parented to the connector, the lookup lives until its finished signal.
    auto *lookup = new skills::CompanyLookup(this);
    if (m_requestTimeoutMs > 0)
        lookup->setRequestTimeout(m_requestTimeoutMs);
    connect(lookup, &skills::CompanyLookup::finished, this,
            [this, lookup, signIn](const QString &, const skills::CheckResult &company) {
                // deleteLater rather than delete, since the lookup is still emitting the signal
                // that runs this lambda.
                lookup->deleteLater();
                finishSignIn(signIn, company);
            });
    // The environment comes from the client's stored set under the trimmed name, so a reconnect
    // asks the same service it was stored with.
    lookup->start(realmId, accessToken, m_probe->storedSet(clientName.trimmed()).environment);
}

void AccountConnector::handleSignInFailed(const QString &errorMessage)
{
    // With an empty client name, masked() hides only the API key in the logged line.
    m_log->append(tr("Sign-in failed \u2014 %1").arg(m_log->masked(QString(), errorMessage)));
    Q_EMIT statusChanged(tr("Sign-in failed"));
    PlainTextBox::critical(m_window, tr("OAuth Error"), PlainTextBox::clipped(errorMessage));
}

QString AccountConnector::companyText(const QString &realmId, const QString &name) const
{
    // A name passed in wins over a remembered one; realm 123 with neither gives "the company with
    // realm ID 123".
    const QString known = name.isEmpty() ? m_companyNames.value(realmId) : name;
    if (known.isEmpty())
        return tr("the company with realm ID %1").arg(realmId);
    return tr("\"%1\" (realm ID %2)").arg(known, realmId);
}

bool AccountConnector::confirmCompany(const SignIn &signIn, const skills::CheckResult &company)
{
    // Trimmed, as saveCredentials trims it, so the comparison below matches the client the save
    // will write.
    const QString name = signIn.clientName.trimmed();
    // Read now: another program may have connected a client meanwhile.
    m_store->checkForChanges();
    QString storedRealm;
    QStringList holders;
    // storedRealm becomes this client's QuickBooks realm, and holders collects every other client
    // whose QuickBooks set has the sign-in's non-empty realm.
    for (const skills::ClientProfile &client : m_store->clients()) {
        const auto set = client.services.constFind(ServiceCatalog::QuickBooksConnection);
        if (set == client.services.cend())
            continue;
        if (client.name == name)
            storedRealm = set->realmId;
        else if (!signIn.realmId.isEmpty() && set->realmId == signIn.realmId)
            holders.append(client.name);
    }
    // A client with no stored realm is a first connection, not a move. Stored realm 111 with
    // sign-in realm 222 gives true; with realm 222 stored too and no holders, the sign-in is saved
    // without asking.
    const bool moves = !storedRealm.isEmpty() && storedRealm != signIn.realmId;
    if (!moves && holders.isEmpty())
        return true;

    // The lookup's answer names the company only when the check came back Ok; otherwise
    // companyText falls back to a remembered name or the realm ID.
    const QString newCompany = PlainTextBox::clipped(
        companyText(signIn.realmId, company.outcome == skills::CheckResult::Outcome::Ok ? company.answer : QString()));
    QStringList details;
    if (moves) {
        details.append(
            tr("%1 is stored with %2; this sign-in is for %3.")
                .arg(PlainTextBox::clipped(name), PlainTextBox::clipped(companyText(storedRealm)), newCompany));
    }
    if (!holders.isEmpty()) {
        details.append(
            tr("%1 is already connected to %2.").arg(newCompany, PlainTextBox::clipped(holders.join(tr(", ")))));
    }
    m_log->append(
        tr("Sign-in for %1 is for another company: %2").arg(signIn.clientName, details.join(QLatin1Char(' '))));

    QMessageBox box(m_window);
    box.setIcon(QMessageBox::Warning);
    box.setWindowTitle(tr("Different QuickBooks Company"));
    PlainTextBox::setTexts(
        &box, details.join(QLatin1Char('\n')),
        tr("Save the sign-in for %1 anyway? Cancel keeps what is stored.").arg(PlainTextBox::clipped(name)));
    // The pointer is kept so that the clicked button can be compared with it after exec.
    QPushButton *save =
        box.addButton(tr("Save for %1").arg(PlainTextBox::clippedForButton(name)), QMessageBox::AcceptRole);
    box.addButton(QMessageBox::Cancel);
    // Cancel is the default, and every answer but the save button returns false, keeping what is
    // stored.
    box.setDefaultButton(QMessageBox::Cancel);
    box.exec();
    return box.clickedButton() == save;
}

void AccountConnector::finishSignIn(const SignIn &signIn, const skills::CheckResult &company)
{
    const QString &clientName = signIn.clientName;
    const bool verified = company.outcome == skills::CheckResult::Outcome::Ok;
    const QString outcome = skills::CheckResult::outcomeName(company.outcome);
    m_log->append(
        tr("Company check for %1: %2 \u2014 %3").arg(clientName, outcome, m_log->masked(clientName, company.message)));
    // Only a verified answer is remembered, so a failure message never stands as a company's name.
    if (verified)
        m_companyNames.insert(signIn.realmId, company.answer);

    // A refusal ends here with nothing written, and the tokens in signIn are lost.
    if (!confirmCompany(signIn, company)) {
        m_log->append(tr("Sign-in for %1 not saved: the stored company is kept").arg(clientName));
        Q_EMIT statusChanged(tr("Sign-in for %1 not saved").arg(clientName));
        return;
    }
    // On false, saveWithRetry has already logged that the sign-in was discarded.
    if (!saveWithRetry(signIn))
        return;

    m_log->append(tr("Sign-in for %1 saved").arg(clientName));
    // The check's outcome decides only what is said; the sign-in is stored either way.
    if (!verified) {
        // Stored, but nothing says it works: say what is stored and what failed.
        Q_EMIT statusChanged(tr("Sign-in for %1 saved; company check: %2").arg(clientName, outcome));
        PlainTextBox::warning(
            m_window, tr("Company Check Failed"),
            tr("The sign-in for %1 is saved (realm ID %2), but asking QuickBooks for the company failed (%3): %4")
                .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(signIn.realmId), outcome,
                     PlainTextBox::clipped(m_log->masked(clientName, company.message))));
        return;
    }
    Q_EMIT statusChanged(tr("Sign-in for %1 saved").arg(clientName));
    PlainTextBox::information(m_window, tr("Connection Successful"),
                              tr("Successfully connected %1 to QuickBooks.\nCompany: %2\nRealm ID: %3")
                                  .arg(PlainTextBox::clipped(clientName), PlainTextBox::clipped(company.answer),
                                       PlainTextBox::clipped(signIn.realmId)));
}

bool AccountConnector::saveWithRetry(const SignIn &signIn)
{
    const QString &clientName = signIn.clientName;
    Q_EMIT statusChanged(tr("Saving the sign-in for %1...").arg(clientName));
    // Each pass saves afresh from the same SignIn, so a retry writes the very tokens the broker
    // handed out once.
    for (;;) {
        QString error;
        if (saveCredentials(signIn, &error))
            return true;
        m_log->append(
            tr("Saving the sign-in for %1 failed \u2014 %2").arg(clientName, m_log->masked(clientName, error)));
        Q_EMIT statusChanged(tr("Sign-in for %1 not saved").arg(clientName));
        QMessageBox retry(m_window);
        retry.setIcon(QMessageBox::Critical);
        retry.setWindowTitle(tr("Save Failed"));
        PlainTextBox::setTexts(&retry, tr("Failed to save credentials: %1").arg(PlainTextBox::clipped(error)),
                               tr("The sign-in for %1 is kept in this window only until it is saved. Save again?")
                                   .arg(PlainTextBox::clipped(clientName)));
        retry.setStandardButtons(QMessageBox::Retry | QMessageBox::Cancel);
        retry.setDefaultButton(QMessageBox::Retry);
        // Any answer but Retry drops the sign-in.
        if (retry.exec() != QMessageBox::Retry) {
            m_log->append(tr("Sign-in for %1 discarded without saving").arg(clientName));
            return false;
        }
        Q_EMIT statusChanged(tr("Saving the sign-in for %1 again...").arg(clientName));
    }
}

bool AccountConnector::saveCredentials(const SignIn &signIn, QString *error)
{
    // Trimmed, as in handleSignedIn's environment lookup, so both address the same client.
    const QString name = signIn.clientName.trimmed();
    skills::ServiceCredential credential;
    credential.refreshToken = signIn.refreshToken;
    credential.accessToken = signIn.accessToken;
    credential.expiresAt = signIn.expiresAt;
    // Scope and token type are the same for every QuickBooks sign-in saved here.
    credential.scope = QStringLiteral("com.intuit.quickbooks.accounting");
    credential.tokenType = QStringLiteral("Bearer");
    credential.realmId = signIn.realmId;
    // A reconnect stays in the environment (sandbox or production) it was in.
    credential.environment = m_probe->storedSet(name).environment;

    // Merged into the client's rows as they are in the file now, so the sets
    // this window does not handle survive, including ones another program
    // stored since this store last loaded.
    return m_probe->saveSignIn(name, credential, error);
}
