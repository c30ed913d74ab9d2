#ifndef SKILLS_SIGNINREPLYPARSER_H
#define SKILLS_SIGNINREPLYPARSER_H

#include <QByteArray>
#include <QCoreApplication>
#include <QNetworkReply>
#include <QString>

namespace skills {

/*! \brief Reads the OAuth broker's answers to a browser sign-in's start and
 *  poll requests.
 *
 * Pure functions of what arrived: no network or event loop is needed, so the
 * broker's answers can be checked on their own. Messages are in the sign-in
 * manager's translation context, where the user sees them.
 */
class SignInReplyParser
{
    Q_DECLARE_TR_FUNCTIONS(tooling::BrokerOAuthManager)

public:
    /*! What the broker's answer to the start request says. */
    struct StartReply
    {
        /*! Non-empty when the flow ends here, with this message. */
        QString error;
        QString authUrl;
        QString pollId;
    };

    /*! What the broker's answer to one poll says. */
    struct PollReply
    {
        /*! The tokens are not ready yet: nothing to report, polling goes on. */
        bool keepPolling = false;
        /*! The "Broker response" line, tokens masked; set for every final answer. */
        QString statusLine;
        /*! Non-empty when the flow ends without tokens, with this message. */
        QString error;
        QString accessToken;
        QString refreshToken;
        QString expiresAt;
        QString realmId;
        QString endpoint;
    };

    /*! Reads a finished start reply; \a error and \a errorText are its network
     *  error, \a body is read only when there is none. */
    static StartReply parseStartReply(QNetworkReply::NetworkError error, const QString &errorText,
                                      const QByteArray &body);
    /*! Reads a finished poll reply, as parseStartReply(). */
    static PollReply parsePollReply(QNetworkReply::NetworkError error, const QString &errorText,
                                    const QByteArray &body);
};

} // namespace skills

#endif
