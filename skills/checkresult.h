#ifndef SKILLS_CHECKRESULT_H
#define SKILLS_CHECKRESULT_H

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
        Ok,             // the service answered and accepted the credentials
        NeedsReconnect, // the token was refused and could not be renewed
        Failed,         // network, refusal, server error or a reply not as the service sends
        NotChecked,     // nothing was asked; the message says why
    };
    Q_ENUM(Outcome)

    Outcome outcome = Outcome::NotChecked;
    /*! What the service named: the company, organisations or user. */
    QString answer;
    /*! One sentence for the operator; never a token or secret. */
    QString message;

    /*! "Ok", "needs reconnect", "failed" or "not checked". */
    static QString outcomeName(Outcome outcome);
};

} // namespace skills

Q_DECLARE_METATYPE(skills::CheckResult)

#endif
