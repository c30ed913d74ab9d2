#ifndef SKILLS_OAUTHCLIENTAUTH_H
#define SKILLS_OAUTHCLIENTAUTH_H

#include <QByteArray>
#include <QString>

namespace skills {

/*! \brief How an app's client ID and secret travel to a token endpoint: HTTP
 *  Basic, each part form-urlencoded first (RFC 6749 section 2.3.1 and
 *  Appendix B).
 *
 * The renewal and the setups' check both build the header here. When they
 * each encoded on their own, a secret with a reserved character was accepted
 * by the check and refused at the first renewal.
 */
class OAuthClientAuth
{
public:
    /*! application/x-www-form-urlencoded as Appendix B has it: UTF-8, then
     *  every octet but ALPHA, DIGIT, "-", ".", "_" and "*" as %XX, and a
     *  space as "+". */
    static QByteArray formEncode(const QString &value);
    /*! "Basic " and base64 of formEncode(id) ":" formEncode(secret). */
    static QByteArray basicHeader(const QString &clientId, const QString &clientSecret);
};

} // namespace skills

#endif
