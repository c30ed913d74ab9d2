#ifndef SKILLS_BROKERENDPOINTS_H
#define SKILLS_BROKERENDPOINTS_H

#include <QString>
#include <QUrl>

namespace skills {

/*! \brief The OAuth broker's operations, each a path appended to the broker's
 *  base URL as it is (no slash is added or removed between the two).
 */
class BrokerEndpoints
{
public:
    /*! POST: starts a browser sign-in. */
    static QUrl start(const QString &baseUrl);
    /*! GET: the state of sign-in \a pollId, which becomes one escaped path
     *  segment, so a "/", "?" or "#" in it cannot change the request. */
    static QUrl poll(const QString &baseUrl, const QString &pollId);
    /*! POST: renews an access token from a refresh token. */
    static QUrl tokenRefresh(const QString &baseUrl);
};

} // namespace skills

#endif
