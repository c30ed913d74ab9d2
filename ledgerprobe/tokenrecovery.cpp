/*
 * TokenRecovery turns a failed connection check or token renewal into what the operator is told.
 * explain sends NeedsReconnect to a modal question whose Reconnect button hands the client to the
 * AccountConnector, and every other outcome to a warning that offers no sign-in. Each path emits
 * statusChanged before its box opens. laterAdvice is static so the window can word temporary
 * failures the same way in its log.
 */
#include "ledgerprobe/tokenrecovery.h"

#include "ledgerprobe/accountconnector.h"
#include "ledgerprobe/activitylog.h"

#include "tooling/plaintextbox.h"

#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

using tooling::PlainTextBox;

TokenRecovery::TokenRecovery(AccountConnector *connector, ActivityLog *log, QWidget *window)
    : QObject(window)
    , m_connector(connector)
    , m_log(log)
    , m_window(window)
{ }

QString TokenRecovery::laterAdvice(const QString &reason)
{
    // Trailing periods are chopped so the sentence ends with exactly one, e.g. "Timed out.."
    // becomes "Timed out. Try again later."
    QString text = reason.trimmed();
    while (text.endsWith(QLatin1Char('.')))
        text.chop(1);
    return tr("%1. Try again later.").arg(text);
}

void TokenRecovery::explain(const QString &clientName, skills::CheckResult::Outcome outcome, const QString &reason,
                            const QString &status)
{
    // Only NeedsReconnect offers a sign-in; every other outcome goes to showNoReconnect.
    if (outcome != skills::CheckResult::Outcome::NeedsReconnect) {
        showNoReconnect(clientName, outcome, reason, status);
        return;
    }
    // Emitted before the modal question, so the status already shows the outcome while the box
    // waits.
    Q_EMIT statusChanged(status);
    askReconnect(clientName, reason);
}

void TokenRecovery::askReconnect(const QString &clientName, const QString &reason)
{
    QMessageBox question(m_window);
    question.setIcon(QMessageBox::Warning);
    question.setWindowTitle(tr("Token Refresh Failed"));
    PlainTextBox::setTexts(&question, tr("Unable to refresh your QuickBooks access token automatically."),
                           tr("Error: %1\n\nWould you like to reconnect %2 to QuickBooks?")
                               .arg(PlainTextBox::clipped(reason), PlainTextBox::clipped(clientName)));
    QPushButton *reconnect = question.addButton(tr("Reconnect"), QMessageBox::AcceptRole);
    question.addButton(QMessageBox::Cancel);
    // exec blocks until the box closes; only the Reconnect button starts a reconnect, and Cancel
    // or closing the box does nothing more.
    question.exec();
    if (question.clickedButton() == reconnect)
        m_connector->reconnect(clientName);
}

void TokenRecovery::showNoReconnect(const QString &clientName, skills::CheckResult::Outcome outcome,
                                    const QString &reason, const QString &status)
{
    const QString words = m_log->masked(clientName, reason);
    // Any outcome other than Temporary is reported as refused app credentials.
    if (outcome == skills::CheckResult::Outcome::Temporary) {
        // Nothing is wrong with the connection as far as anyone knows: a
        // sign-in through a broker that cannot be reached would only fail too.
        const QString text = laterAdvice(words);
        // The status keeps the caller's first words and adds the masked advice after a dash.
        Q_EMIT statusChanged(tr("%1 \u2014 %2").arg(status, text));
        PlainTextBox::warning(m_window, tr("QuickBooks Online Unreachable"), PlainTextBox::clipped(text));
        return;
    }
    Q_EMIT statusChanged(status);
    PlainTextBox::warning(m_window, tr("App Credentials Refused"),
                          tr("%1\n\nFix the broker's API key or account (or the app's client ID and secret); "
                             "signing in again will not help.")
                              .arg(PlainTextBox::clipped(words)));
}
