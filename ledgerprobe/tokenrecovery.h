#ifndef LEDGERPROBE_TOKENRECOVERY_H
#define LEDGERPROBE_TOKENRECOVERY_H

#include "skills/checks/checkresult.h"

#include <QObject>
#include <QString>

class QWidget;

class AccountConnector;
class ActivityLog;

/*! \brief What ledgerprobe tells the operator when a client's stored tokens
 *  no longer get through (a renewal failed, or QuickBooks refused them): it
 *  offers a new sign-in where one mends that, and says why not where none
 *  does.
 */
class TokenRecovery : public QObject
{
    Q_OBJECT

public:
    /*! Reconnects through \a connector; \a window is the parent of the
     *  recovery and of its boxes. */
    TokenRecovery(AccountConnector *connector, ActivityLog *log, QWidget *window);

    /*! Tells what \a outcome (NeedsReconnect, AppCredentialsRefused or
     *  Temporary) means for \a clientName, with \a reason as the service or
     *  the renewal gave it and \a status as the status's first words. */
    void explain(const QString &clientName, skills::CheckResult::Outcome outcome, const QString &reason,
                 const QString &status);

    /*! What a temporary failure asks of the operator: nothing but patience. */
    static QString laterAdvice(const QString &reason);

Q_SIGNALS:
    /*! What the window's status says now. */
    void statusChanged(const QString &text);

private:
    void askReconnect(const QString &clientName, const QString &reason);
    /*! Says what a failure that no sign-in mends means: \a outcome is
     *  AppCredentialsRefused or Temporary. */
    void showNoReconnect(const QString &clientName, skills::CheckResult::Outcome outcome, const QString &reason,
                         const QString &status);

    AccountConnector *m_connector;
    ActivityLog *m_log;
    QWidget *m_window;
};

#endif
