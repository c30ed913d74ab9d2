#ifndef SKILLS_RENEWALRECORD_H
#define SKILLS_RENEWALRECORD_H

#include "skills/common/renewalcause.h"

#include <QDateTime>
#include <QString>

namespace skills {

/*! The outcome of one set's most recent renewal. */
struct RenewalRecord
{
    QString client;
    QString service;
    QDateTime renewedAt; // UTC; for an answer that was lost, when it was asked for
    bool ok = false;
    QString message; // already free of secrets
    RenewalCause cause = RenewalCause::Renewed;
    /*! Since when the set's renewals have been failing (UTC); invalid
     *  when they are not: after a success, once new tokens were stored by
     *  any writer, or, for a temporary failure, once a live check passed. */
    QDateTime failingSince;
    /*! When the set last received a new refresh token from any writer
     *  (UTC); invalid when no such write was seen. */
    QDateTime refreshTokenAt;
};

} // namespace skills

#endif
