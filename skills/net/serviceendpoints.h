#ifndef SKILLS_SERVICEENDPOINTS_H
#define SKILLS_SERVICEENDPOINTS_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace skills {

/*! \brief Where the outside services are: the real addresses built in, or
 *  stand-ins named in the environment variable TALLYFORGE_ENDPOINTS.
 *
 * The variable holds "name=URL" items separated by ";", for example
 * "broker=http://127.0.0.1:8765/v1/broker;xero-api=http://127.0.0.1:9000".
 * Tests point the real programs at loopback stand-ins this way without
 * rebuilding. An address given there must be https, or plain http on this
 * machine (127.0.0.0/8, ::1, localhost): no setting can make a program send a
 * token in clear text across a network. An item that breaks this rule names
 * no address at all, so nothing is sent anywhere for that service.
 *
 * An item the programs do not know (a misspelt name) makes the whole setting
 * unusable: every address is then empty and settingProblem() says why, so a
 * typing mistake can never send a request to a real service instead of the
 * stand-in it meant.
 *
 * The flag item "deputy-loopback=1" lets a stored Deputy endpoint be a
 * loopback address, for a stand-in; without it only https hosts under
 * deputy.com are ever sent a Deputy token.
 */
class ServiceEndpoints
{
    Q_DECLARE_TR_FUNCTIONS(skills::ServiceEndpoints)

public:
    enum Endpoint {
        Broker,        // the OAuth broker's base URL
        XeroToken,     // Xero's OAuth token endpoint
        XeroApi,       // Xero's API root (connections live under it)
        IntuitToken,   // Intuit's OAuth token endpoint
        QuickBooksApi, // QuickBooks Online company path, production
        QuickBooksSandboxApi,
    };

    /*! The address to use; empty when an override names an unsafe one, or
     *  when the setting holds an item no program knows. */
    static QString url(Endpoint endpoint);
    /*! The name of \a endpoint in TALLYFORGE_ENDPOINTS. */
    static QString name(Endpoint endpoint);
    /*! What is wrong with TALLYFORGE_ENDPOINTS as a whole (an item whose
     *  name no program knows, or one that is not "name=value"), naming the
     *  item and the known ones; empty when nothing is. */
    static QString settingProblem();
    /*! The item names TALLYFORGE_ENDPOINTS may hold. */
    static QStringList knownItems();
    /*! The address built into the program. */
    static QString builtIn(Endpoint endpoint);

    /*! Whether \a url may carry a token: https, or http on this machine. */
    static bool isSafe(const QUrl &url);
    static bool isLoopbackHost(const QString &host);

    /*! Why \a endpoint (a stored Deputy base URL) must not be sent a token;
     *  empty when it may. */
    static QString deputyEndpointProblem(const QString &endpoint);
    /*! \a typed, trimmed, as the setups take a Deputy endpoint: a bare host
     *  ("acme.au.deputy.com") gets the https it needs; anything that names
     *  its scheme is left for deputyEndpointProblem() to judge. */
    static QString completedDeputyEndpoint(const QString &typed);
};

} // namespace skills

#endif
