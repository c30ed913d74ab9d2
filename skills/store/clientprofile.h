#ifndef SKILLS_CLIENTPROFILE_H
#define SKILLS_CLIENTPROFILE_H

#include "skills/store/servicecredential.h"

#include <QMap>
#include <QString>

namespace skills {

/*! \brief One client business and its credential sets, keyed by service key
 * ("qbo", "xero", "deputy", "quickbooks", ...) in case-sensitive key order.
 */
struct ClientProfile
{
    QString name;
    QMap<QString, ServiceCredential> services;

    friend bool operator==(const ClientProfile &a, const ClientProfile &b)
    {
        return a.name == b.name && a.services == b.services;
    }
    friend bool operator!=(const ClientProfile &a, const ClientProfile &b) { return !(a == b); }
};

} // namespace skills

#endif
