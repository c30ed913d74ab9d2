#ifndef SKILLS_QUICKBOOKSCOMPANYCHECK_H
#define SKILLS_QUICKBOOKSCOMPANYCHECK_H

#include "skills/checks/servicecheck.h"

namespace skills {

namespace qbo {
class QuickBooksClient;
}

/*! \brief Asks QuickBooks Online for the company information of the stored
 *  realm: production, or the sandbox when the set's environment says "sandbox".
 */
class QuickBooksCompanyCheck : public ServiceCheck
{
    Q_OBJECT

public:
    using ServiceCheck::ServiceCheck;

    std::optional<CheckResult> refusal(const ServiceCredential &set) const override;
    std::optional<CheckResult> ask(const ServiceCredential &set, const Done &done) override;
    CheckResult judge(const QByteArray &body) override;

private:
    qbo::QuickBooksClient *m_quickBooks = nullptr;
};

} // namespace skills

#endif
