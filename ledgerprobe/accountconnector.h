#ifndef LEDGERPROBE_ACCOUNTCONNECTOR_H
#define LEDGERPROBE_ACCOUNTCONNECTOR_H

#include "skills/checks/checkresult.h"

#include <QHash>
#include <QObject>
#include <QString>

class QWidget;

class ActivityLog;

namespace skills {
class CredentialStore;
}

namespace tooling {
class ServiceProbe;
}

/*! \brief ledgerprobe's connect-a-new-account flow: asks for the client's
 *  name, signs it in through the broker, asks QuickBooks which company the
 *  sign-in is for and saves it, asking first when that moves the client to
 *  another company or the company is another client's.
 *
 * The broker hands a sign-in's tokens out once: they are kept here until
 * saved, and a save that fails may be tried again.
 */
class AccountConnector : public QObject
{
    Q_OBJECT

public:
    /*! Signs in through \a probe and logs to \a log; \a window is the
     *  parent of the connector and of its dialogues. */
    AccountConnector(tooling::ServiceProbe *probe, skills::CredentialStore *store, ActivityLog *log, QWidget *window);

    /*! How long asking QuickBooks for the company may take (the lookup's own
     *  default unless set). */
    void setRequestTimeout(int msec);

    /*! Remembers QuickBooks' name of the company with \a realmId, seen
     *  elsewhere in the window. */
    void noteCompany(const QString &realmId, const QString &name);

public Q_SLOTS:
    /*! Asks for a name and starts the sign-in of that client. */
    void connectNewAccount();
    /*! Starts a new sign-in for \a clientName. */
    void reconnect(const QString &clientName);

Q_SIGNALS:
    /*! What the window's status says now. */
    void statusChanged(const QString &text);

private:
    /*! What a sign-in brought, kept until it is saved or dropped. */
    struct SignIn
    {
        QString clientName;
        QString accessToken;
        QString refreshToken;
        QString expiresAt;
        QString realmId;
    };

    void handleSignedIn(const QString &clientName, const QString &accessToken, const QString &refreshToken,
                        const QString &expiresAt, const QString &realmId);
    void handleSignInFailed(const QString &errorMessage);
    /*! Logs \a message and shows it as the status. */
    void report(const QString &message);
    /*! Saves \a signIn once QuickBooks has said which company its realm is
     *  (\a company), asking first when that moves the client to another
     *  company or the company is another client's. */
    void finishSignIn(const SignIn &signIn, const skills::CheckResult &company);
    /*! Whether the operator lets \a signIn be saved although its realm is
     *  not the client's stored one or is held by another client. */
    bool confirmCompany(const SignIn &signIn, const skills::CheckResult &company);
    /*! Saves \a signIn, offering to try again while saving fails; false
     *  when the operator gave up and the sign-in was dropped. */
    bool saveWithRetry(const SignIn &signIn);
    bool saveCredentials(const SignIn &signIn, QString *error);
    /*! A company as the operator knows it: QuickBooks' name and the realm ID,
     *  or the realm ID alone when the name is not known. */
    QString companyText(const QString &realmId, const QString &name = QString()) const;

    tooling::ServiceProbe *m_probe;
    skills::CredentialStore *m_store;
    ActivityLog *m_log;
    QWidget *m_window;
    int m_requestTimeoutMs = 0;
    // QuickBooks' names of the companies seen in this window, by realm ID.
    QHash<QString, QString> m_companyNames;
};

#endif
