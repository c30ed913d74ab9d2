#ifndef TALLYFORGE_ENDPOINTOVERRIDES_H
#define TALLYFORGE_ENDPOINTOVERRIDES_H

#include <QCoreApplication>
#include <QString>
#include <QUrl>

namespace tallyforge {

/*! \brief Where the program sends its requests: the built-in services unless
 *  the environment variable TALLYFORGE_ENDPOINTS names others.
 *
 * The variable is a comma-separated list of key=value items: xero-token,
 * xero-api, qbo-api and broker take a URL, deputy-allow-loopback=1 lets a
 * Deputy endpoint on this machine pass. Only https URLs, or http ones on
 * 127.0.0.1, ::1 or localhost, are taken, so the hook cannot send a token
 * in clear text across a network.
 */
struct EndpointOverrides
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::EndpointOverrides)

public:
    QUrl xeroToken;
    QUrl xeroApi;
    QString qboApi;
    QString broker;
    bool deputyAllowLoopback = false;

    /*! The endpoints with the environment's overrides applied over \a brokerUrl
     *  and the services' own URLs; false and a message for a bad item. */
    static bool fromEnvironment(const QString &brokerUrl, EndpointOverrides *endpoints, QString *error);

    /*! Whether \a url names this machine (127.0.0.1, ::1, localhost). */
    static bool isLoopback(const QUrl &url);
};

} // namespace tallyforge

#endif
