#ifndef TOOLING_SIGNINLINKDIALOG_H
#define TOOLING_SIGNINLINKDIALOG_H

#include <QDialog>
#include <QPointer>
#include <QString>

class QLineEdit;
class QUrl;

namespace tooling {

class BrokerOAuthManager;

/*! \brief Shows the sign-in link when no browser could be opened on it, so the
 *  operator can open it by hand while the sign-in keeps waiting.
 *
 * Not modal: the manager keeps polling while it is up. It closes itself when
 * the sign-in ends, however it ends; Cancel, Escape and closing it cancel the
 * waiting sign-in. Deletes itself once closed.
 */
class SignInLinkDialog : public QDialog
{
    Q_OBJECT

public:
    /*! \a url comes from the broker and is shown as plain text only. */
    SignInLinkDialog(BrokerOAuthManager *manager, const QString &clientName, const QUrl &url,
                     QWidget *parent = nullptr);

    /*! Makes a dialog for the link \a manager has just handed out and shows it. */
    static SignInLinkDialog *showFor(BrokerOAuthManager *manager, const QString &clientName, const QUrl &url,
                                     QWidget *parent);

    QString link() const;

public Q_SLOTS:
    void reject() override;

private:
    void copyLink();

    QPointer<BrokerOAuthManager> m_manager;
    QLineEdit *m_link = nullptr;
    bool m_ended = false;
};

} // namespace tooling

#endif
