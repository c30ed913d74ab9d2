#ifndef SKILLS_XEROAPPCREDENTIALS_H
#define SKILLS_XEROAPPCREDENTIALS_H

#include <QCoreApplication>
#include <QString>

namespace skills {

struct ServiceCredential;

/*! \brief The Xero app's client ID and secret: the environment's
 *  (`XERO_CLIENT_ID`, `XERO_CLIENT_SECRET`), or those stored with a set.
 *
 * Read in one place so that the renewal, the health report and the console
 * tool agree on what the environment offers and which pair a set renews with.
 */
struct XeroAppCredentials
{
    Q_DECLARE_TR_FUNCTIONS(skills::XeroAppCredentials)

public:
    QString clientId;
    QString clientSecret;

    static XeroAppCredentials fromEnvironment();

    /*! The pair \a set renews with: its own ID and secret when both are
     *  stored, else the environment's. An ID stored without a secret takes
     *  the environment's secret only when `XERO_CLIENT_ID` is unset or names
     *  the same ID, since a secret belongs to one app. Empty members and a
     *  sentence in \a refusal when no usable pair exists; a pair without a
     *  secret (a public app) is usable. */
    static XeroAppCredentials forSet(const ServiceCredential &set, QString *refusal);
};

} // namespace skills

#endif
