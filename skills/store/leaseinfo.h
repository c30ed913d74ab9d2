#ifndef SKILLS_LEASEINFO_H
#define SKILLS_LEASEINFO_H

#include <QDateTime>
#include <QString>

namespace skills {

/*! A renewal lease that has not lapsed: who holds it, and until when. */
struct LeaseInfo
{
    QString client;
    QString service;
    QString program; // empty for a lease taken before holders were recorded
    QString host;
    qint64 pid = 0;
    QDateTime expiresAt; // UTC
};

} // namespace skills

#endif
