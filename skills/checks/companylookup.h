#ifndef SKILLS_COMPANYLOOKUP_H
#define SKILLS_COMPANYLOOKUP_H

#include "skills/checks/checkresult.h"

#include <QObject>
#include <QString>

namespace skills {

class RequestSender;

/*! \brief Asks QuickBooks Online which company a realm is, with a token that
 *  is not (yet) stored: the tokens a sign-in just brought.
 *
 * Unlike the connection check it never renews: a sign-in's fresh token that
 * QuickBooks refuses is an answer in itself. One lookup at a time; a new one
 * replaces the running one, whose answer is then dropped.
 */
class CompanyLookup : public QObject
{
    Q_OBJECT

public:
    explicit CompanyLookup(QObject *parent = nullptr);

    /*! How long the question may take (30 s unless changed). */
    void setRequestTimeout(int msec);

    /*! Asks for \a realmId's company with \a accessToken, at the sandbox when
     *  \a environment says "sandbox"; finished() follows, also when nothing
     *  could be sent. */
    void start(const QString &realmId, const QString &accessToken, const QString &environment = QString());

Q_SIGNALS:
    /*! \a result's answer is the company's name when its outcome is Ok. */
    void finished(const QString &realmId, const skills::CheckResult &result);

private:
    void finish(quint64 run, const QString &realmId, CheckResult::Outcome outcome, const QString &message,
                const QString &answer = QString());

    RequestSender *m_sender;
    quint64 m_run = 0;
};

} // namespace skills

#endif
