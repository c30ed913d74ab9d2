/*
 * Reads the Xero client ID and secret from the environment; an unset variable yields an empty
 * string.
 */
#include "skills/xeroappcredentials.h"

#include <QtGlobal>

namespace skills {

XeroAppCredentials XeroAppCredentials::fromEnvironment()
{
    return {qEnvironmentVariable("XERO_CLIENT_ID"), qEnvironmentVariable("XERO_CLIENT_SECRET")};
}

} // namespace skills
