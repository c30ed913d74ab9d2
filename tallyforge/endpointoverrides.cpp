/*
 * Copies the five service addresses from skills::ServiceEndpoints into an EndpointOverrides. It
 * fails with a message when the shared setting has a problem or when any address comes back empty.
 */
#include "tallyforge/endpointoverrides.h"

#include "skills/net/serviceendpoints.h"

namespace tallyforge {

bool EndpointOverrides::fromEnvironment(EndpointOverrides *endpoints, QString *error)
{
    using skills::ServiceEndpoints;
    const QString problem = ServiceEndpoints::settingProblem();
    if (!problem.isEmpty()) {
        *error = problem;
        return false;
    }
    // An address the shared setting names but may not be used comes back
    // empty: say which, rather than sending nothing without a word.
    for (const ServiceEndpoints::Endpoint endpoint :
         {ServiceEndpoints::XeroToken, ServiceEndpoints::XeroApi, ServiceEndpoints::QuickBooksApi,
          ServiceEndpoints::QuickBooksSandboxApi, ServiceEndpoints::Broker}) {
        // Every endpoint is checked before any is copied, so *endpoints is left untouched whenever
        // this returns false.
        if (ServiceEndpoints::url(endpoint).isEmpty()) {
            *error = tr("TALLYFORGE_ENDPOINTS: %1 must be an https URL, or an http URL on this machine")
                         .arg(ServiceEndpoints::name(endpoint));
            return false;
        }
    }
    EndpointOverrides result;
    // The Xero addresses become QUrl and the others stay strings, matching the struct's field
    // types.
    result.xeroToken = QUrl(ServiceEndpoints::url(ServiceEndpoints::XeroToken));
    result.xeroApi = QUrl(ServiceEndpoints::url(ServiceEndpoints::XeroApi));
    result.qboApi = ServiceEndpoints::url(ServiceEndpoints::QuickBooksApi);
    result.qboSandboxApi = ServiceEndpoints::url(ServiceEndpoints::QuickBooksSandboxApi);
    result.broker = ServiceEndpoints::url(ServiceEndpoints::Broker);
    *endpoints = result;
    return true;
}

} // namespace tallyforge
