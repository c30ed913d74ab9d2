/*
 * Maps a service name to its ServiceCheck subclass: the QuickBooks connection, Xero or Deputy. Any
 * other name gives nullptr, which ConnectionCheck reports as NotChecked; the new object is a child
 * of the given parent.
 */
#include "skills/checks/servicecheckfactory.h"

#include "skills/checks/deputyusercheck.h"
#include "skills/checks/quickbookscompanycheck.h"
#include "skills/checks/xeroconnectionscheck.h"
#include "skills/services/servicecatalog.h"

namespace skills {

ServiceCheck *ServiceCheckFactory::create(const QString &service, const QString &client, CredentialStore *store,
                                          int timeoutMs, QObject *parent)
{
    if (service == ServiceCatalog::QuickBooksConnection)
        return new QuickBooksCompanyCheck(client, store, timeoutMs, parent);
    if (service == ServiceCatalog::Xero)
        return new XeroConnectionsCheck(client, store, timeoutMs, parent);
    if (service == ServiceCatalog::Deputy)
        return new DeputyUserCheck(client, store, timeoutMs, parent);
    return nullptr;
}

} // namespace skills
