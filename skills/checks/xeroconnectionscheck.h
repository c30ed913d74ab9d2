#ifndef SKILLS_XEROCONNECTIONSCHECK_H
#define SKILLS_XEROCONNECTIONSCHECK_H

#include "skills/checks/servicecheck.h"

namespace skills {

/*! \brief Asks Xero for the organisations (tenants) the token is connected to,
 *  which must include the stored tenant; with none stored and exactly one
 *  listed, its id is stored.
 */
class XeroConnectionsCheck : public ServiceCheck
{
    Q_OBJECT

public:
    using ServiceCheck::ServiceCheck;

    std::optional<CheckResult> ask(const ServiceCredential &set, const Done &done) override;
    CheckResult judge(const QByteArray &body) override;

private:
    CheckResult storeOnlyTenant(const QString &tenant, const QString &name);
};

} // namespace skills

#endif
