#ifndef SKILLS_TOKENREFRESHER_H
#define SKILLS_TOKENREFRESHER_H

#include "skills/servicecredential.h"

#include <QObject>
#include <QString>
#include <QUrl>

class QNetworkAccessManager;

namespace skills {

class CredentialStore;

/*! \brief Renews one client's access token for one service from its stored
 *  refresh token (Xero directly, "qbo" and "deputy" through the OAuth broker)
 *  and writes the new tokens back into the credential store.
 *
 * Each refreshTokens() call ends in exactly one refreshSuccess or refreshFailed.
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

    CredentialStore *store;
    QNetworkAccessManager *networkManager;
    QString pendingClient;
    QString pendingService;
    QUrl m_xeroTokenUrl;
};

} // namespace skills

#endif
