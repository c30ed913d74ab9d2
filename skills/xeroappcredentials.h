#ifndef SKILLS_XEROAPPCREDENTIALS_H
#define SKILLS_XEROAPPCREDENTIALS_H

#include <QString>

namespace skills {

/*! \brief The Xero app's client ID and secret that the environment supplies
 *  (`XERO_CLIENT_ID`, `XERO_CLIENT_SECRET`).
 *
 * Read in one place so that the renewal, the health report and the console
 * tool agree on what the environment offers.
 */
struct XeroAppCredentials
{
    QString clientId;
    QString clientSecret;

    static XeroAppCredentials fromEnvironment();
};

} // namespace skills

#endif
