#ifndef SKILLS_SETSUMMARY_H
#define SKILLS_SETSUMMARY_H

#include <QString>

namespace skills {

/*! One stored set as a health report sees it: no secret, no token, only
 *  whether the tokens are there. */
struct SetSummary
{
    QString client;
    QString service;
    QString clientId;
    QString expiresAt; // as stored
    bool hasAccessToken = false;
    bool hasRefreshToken = false;
};

} // namespace skills

#endif
