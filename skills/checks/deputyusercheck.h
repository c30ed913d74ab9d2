#ifndef SKILLS_DEPUTYUSERCHECK_H
#define SKILLS_DEPUTYUSERCHECK_H

#include "skills/checks/servicecheck.h"

namespace skills {

/*! \brief Asks Deputy, at the stored endpoint (an https host under deputy.com),
 *  whom the token belongs to.
 */
class DeputyUserCheck : public ServiceCheck
{
    Q_OBJECT

public:
    using ServiceCheck::ServiceCheck;

    std::optional<CheckResult> refusal(const ServiceCredential &set) const override;
    std::optional<CheckResult> ask(const ServiceCredential &set, const Done &done) override;
    CheckResult judge(const QByteArray &body) override;
};

} // namespace skills

#endif
