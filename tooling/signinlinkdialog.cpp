/*
 * Shows a sign-in link as read-only text in a window that is not modal, deletes itself when
 * closed, and offers Copy and Cancel. The constructor ties the window to the manager's signInEnded
 * signal, which marks the flow ended and accepts the dialog. reject() first asks the manager to
 * cancel the running flow; when that succeeds, it leaves the closing to the signInEnded handler.
 * showFor() builds the window, shows it and brings it to the front, and the pointer it returns
 * becomes invalid once the window closes.
 */
#include "tooling/signinlinkdialog.h"

#include "tooling/brokeroauthmanager.h"
#include "tooling/plaintextbox.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QUrl>
#include <QVBoxLayout>

namespace tooling {

SignInLinkDialog::SignInLinkDialog(BrokerOAuthManager *manager, const QString &clientName, const QUrl &url,
                                   QWidget *parent)
    : QDialog(parent)
    , m_manager(manager)
{
    setObjectName(QStringLiteral("signInLinkDialog"));
    setWindowTitle(tr("Open the Sign-in Link"));
    // The dialog is freed on any close, so a caller must not keep using the pointer from showFor()
    // after the window is gone.
    setAttribute(Qt::WA_DeleteOnClose);
    setModal(false);

    auto *layout = new QVBoxLayout(this);
    auto *explanation = new QLabel(this);
    explanation->setObjectName(QStringLiteral("explanation"));
    explanation->setWordWrap(true);
    PlainTextBox::setLabelText(explanation,
                               tr("No browser could be opened for the sign-in of %1. Open this link in a browser "
                                  "and sign in there. This window closes by itself once the sign-in is done.")
                                   .arg(PlainTextBox::clipped(clientName)));
    layout->addWidget(explanation);

    // The encoded form is what a browser is sent: nothing in it is decoded
    // into look-alike or invisible characters.
    m_link = new QLineEdit(QString::fromUtf8(url.toEncoded()), this);
    m_link->setObjectName(QStringLiteral("signInLink"));
    m_link->setReadOnly(true);
    // The field is at least sixty average-width characters wide; longer links still scroll inside
    // it.
    m_link->setMinimumWidth(m_link->fontMetrics().averageCharWidth() * 60);
    // Setting the text leaves the cursor at the end, so this scrolls back and the start of the
    // link is what shows first.
    m_link->setCursorPosition(0);
    layout->addWidget(m_link);

    auto *buttons = new QDialogButtonBox(this);
    QPushButton *copy = buttons->addButton(tr("Copy"), QDialogButtonBox::ActionRole);
    copy->setObjectName(QStringLiteral("copyButton"));
    QPushButton *cancel = buttons->addButton(QDialogButtonBox::Cancel);
    cancel->setObjectName(QStringLiteral("cancelButton"));
    layout->addWidget(buttons);
    connect(copy, &QPushButton::clicked, this, &SignInLinkDialog::copyLink);
    // QDialog routes Escape and the window's close box to reject() as well, so every way out
    // passes the cancel check there.
    connect(buttons, &QDialogButtonBox::rejected, this, &SignInLinkDialog::reject);

    // Without a manager, the dialog closes only through its own buttons.
    if (manager) {
        // Once m_ended is set, any later reject() skips the manager and closes directly.
        connect(manager, &BrokerOAuthManager::signInEnded, this, [this] {
            m_ended = true;
            accept();
        });
    }
}

SignInLinkDialog *SignInLinkDialog::showFor(BrokerOAuthManager *manager, const QString &clientName, const QUrl &url,
                                            QWidget *parent)
{
    auto *dialog = new SignInLinkDialog(manager, clientName, url, parent);
    dialog->show();
    dialog->raise();
    dialog->activateWindow();
    return dialog;
}

QString SignInLinkDialog::link() const
{
    return m_link->text();
}

void SignInLinkDialog::reject()
{
    // While this dialog is up, the manager's running flow is the one it shows
    // (a replaced flow ends, and closes it); the end of the flow closes it.
    if (!m_ended && m_manager && m_manager->cancel())
        return;
    // Reached when the flow has ended, when the manager is gone (the QPointer is then null), or
    // when cancel() returned false.
    QDialog::reject();
}

void SignInLinkDialog::copyLink()
{
    // Copies the encoded text shown rather than the QUrl, so the clipboard holds exactly what the
    // operator sees.
    QGuiApplication::clipboard()->setText(link());
}

} // namespace tooling
