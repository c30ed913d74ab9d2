#ifndef SKILLS_CHECKRESULT_H
#define SKILLS_CHECKRESULT_H

#include "skills/common/renewalcause.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QObject>
#include <QString>

namespace skills {

/*! \brief What asking a service about stored or typed credentials found. */
struct CheckResult
{
    Q_GADGET
    Q_DECLARE_TR_FUNCTIONS(CheckResult)

public:
    enum class Outcome {
        Ok,                    // the service answered and accepted the credentials
        NeedsReconnect,        // the token was refused and could not be renewed: the grant is dead
        Failed,                // a refusal, server error or a reply not as the service sends
        NotChecked,            // nothing was asked; the message says why
        AppCredentialsRefused, // the renewal's client ID or secret, or the broker's API key or account, was refused
        Temporary,             // no answer, or the service or broker is busy or down; a later try may work
    };
    Q_ENUM(Outcome)

    Outcome outcome = Outcome::NotChecked;
    /*! What the service named: the company, organisations or user. */
    QString answer;
    /*! One sentence for the operator; never a token or secret. */
    QString message;

    /*! "ok", "needs reconnect", "failed", "not checked", "app credentials
     *  refused" or "temporary failure". */
    static QString outcomeName(Outcome outcome);
    /*! The outcome a check ends with when the renewal it needed ended with
     *  \a cause (an answer lost counts as temporary: the next try recovers). */
    static Outcome fromRenewal(RenewalCause cause);
};

} // namespace skills

Q_DECLARE_METATYPE(skills::CheckResult)

#endif
