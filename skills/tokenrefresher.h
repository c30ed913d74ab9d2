#ifndef SKILLS_TOKENREFRESHER_H
#define SKILLS_TOKENREFRESHER_H

#include "skills/servicecredential.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace skills {

class CredentialStore;
struct TokenReply;

/*! \brief Renews one client's access token for one service from its stored
 *  refresh token (Xero directly, "qbo" and "deputy" through the OAuth broker)
 *  and writes the new tokens back into the credential store.
 *
 * Each refreshTokens() call ends in exactly one refreshSuccess or refreshFailed,
 * inside the call when nothing could be sent. Several renewals may be in flight
 * at once: every request carries its own client and service name.
 */
class TokenRefresher : public QObject
{
    Q_OBJECT

public:
    explicit TokenRefresher(CredentialStore *store, QObject *parent = nullptr);

    void refreshTokens(const QString &clientName, const QString &serviceName, const QString &brokerUrl);

    /*! Xero's token endpoint; the production URL unless a library user points it elsewhere. */
    void setXeroTokenUrl(const QUrl &url);
    QUrl xeroTokenUrl() const { return m_xeroTokenUrl; }

Q_SIGNALS:
    void refreshSuccess(const QString &clientName, const QString &serviceName);
    void refreshFailed(const QString &clientName, const QString &serviceName, const QString &errorMessage);

private Q_SLOTS:
    void handleXeroRefreshReply();
    void handleBrokerRefreshReply();

private:
    void refreshXeroTokens(const QString &clientName, const ServiceCredential &credential);
    void refreshViaBroker(const QString &clientName, const QString &serviceName,
                          const ServiceCredential &credential, const QString &brokerUrl);

    /*! Reports a failed reply, with every known secret masked out of its
     *  message, or writes a good one's values back. \a sentSecrets are the
     *  secrets the request carried. */
    void apply(const QString &clientName, const QString &serviceName, const TokenReply &parsed,
               const QStringList &sentSecrets);
    void track(QNetworkReply *reply, const QString &clientName, const QString &serviceName);
    /*! Applies \a update to the client's set for the service as it is in the file
     *  now, then reports the outcome. */
    void writeBack(const QString &clientName, const QString &serviceName,
                   const std::function<void(ServiceCredential &)> &update);

    CredentialStore *store;
    QNetworkAccessManager *networkManager;
    // The last renewal started. No handler reads them: each reply carries its
    // own client and service, so several renewals may be in flight at once.
    QString pendingClient;
    QString pendingService;
    QUrl m_xeroTokenUrl;
};

} // namespace skills

#endif
