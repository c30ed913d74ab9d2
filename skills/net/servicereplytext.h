#ifndef SKILLS_SERVICEREPLYTEXT_H
#define SKILLS_SERVICEREPLYTEXT_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

namespace skills {

/*! \brief The words a service put into a refusal or error reply, as one
 *  short line fit to show.
 *
 * The services explain themselves in different members: QuickBooks in
 * fault.error[].detail or message, Xero's API in Detail or Title, OAuth token
 * endpoints in error and error_description, Deputy in error.message. Control
 * characters become spaces and the text is cut, so a hostile reply cannot
 * forge lines or flood a window.
 */
class ServiceReplyText
{
    Q_DECLARE_TR_FUNCTIONS(skills::ServiceReplyText)

public:
    static constexpr int maxLength = 300;
    static QString describe(const QByteArray &body);
    /*! The first words of any body, markup left out, for a reply that is no
     *  answer at all (a proxy's error page); "an empty body" for none. */
    static QString firstWords(const QByteArray &body);
    /*! The OAuth "error" code of a token endpoint's reply; empty when none. */
    static QString oauthError(const QByteArray &body);
    /*! The OAuth "error" code and "error_description" of a token endpoint's
     *  reply as "code: description" (the code alone without one); empty when
     *  the reply carries no code. */
    static QString oauthErrorText(const QByteArray &body);
};

} // namespace skills

#endif
