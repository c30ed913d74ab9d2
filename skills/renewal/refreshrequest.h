// Layer skills/renewal: may include skills/common, store, services and net.
#ifndef SKILLS_REFRESHREQUEST_H
#define SKILLS_REFRESHREQUEST_H

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace skills {

struct ServiceCredential;
struct XeroAppCredentials;

/*! \brief The one request that spends a set's refresh token: Xero's token
 *  endpoint, or the OAuth broker's refresh operation.
 *
 * Built from the set as stored under the renewal lease, so it always carries
 * the refresh token that is current in the file. It keeps the secrets it
 * carries, so that whatever a service quotes back of them can be masked.
 */
struct RefreshRequest
{
    QNetworkRequest request;
    QByteArray body;
    /*! The refresh token, and the app's secret or the API key when sent. */
    QStringList sentSecrets;

    /*! A form post to Xero's \a tokenUrl for \a current with \a app, the pair
     *  XeroAppCredentials::forSet() chose (a public app names itself in the
     *  body, a confidential one authenticates with HTTP Basic). */
    static RefreshRequest forXero(const ServiceCredential &current, const XeroAppCredentials &app,
                                  const QUrl &tokenUrl);

    /*! A JSON post to the broker at \a brokerUrl for \a service's set
     *  \a current, with \a apiKey when one is stored. */
    static RefreshRequest forBroker(const QString &service, const ServiceCredential &current, const QString &brokerUrl,
                                    const QString &apiKey);
};

} // namespace skills

#endif
