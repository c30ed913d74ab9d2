// Layer skills/qbo: may include skills/common, store, services, net and renewal.
#ifndef SKILLS_QBO_QUICKBOOKSCLIENT_H
#define SKILLS_QBO_QUICKBOOKSCLIENT_H

#include "skills/net/requestsender.h"
#include "skills/store/servicecredential.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>

class QNetworkRequest;

namespace skills {

class CredentialStore;
class TokenRefresher;

namespace qbo {

/*! \brief Authorised requests to the QuickBooks Online accounting API on behalf
 *  of one client of the credential store, and the accounting operations built
 *  on them (queries, accounts, transactions, invoices).
 *
 * The access token and realm id are read from the client's "qbo" credential set
 * on every request, so a token renewed in the store is used at once. Every
 * request ends in exactly one call of its callback: inside the call when nothing
 * can be sent, otherwise from the event loop once the reply has finished.
 */
class QuickBooksClient : public QObject
{
    Q_OBJECT

public:
    /*! Receives the parsed answer, or a null document and a non-empty error text. */
    using ResponseCallback = std::function<void(const QJsonDocument &document, const QString &error)>;

    /*! A reply as it came, for callers that judge it themselves. */
    using Answer = RequestSender::Answer;
    using AnswerCallback = std::function<void(const Answer &answer)>;

    QuickBooksClient(const QString &profileName, CredentialStore *store, QObject *parent = nullptr);

    /*! The API's company path, "https://<host>/v3/company" with no trailing slash.
     *  Production unless pointed at the sandbox host or a stand-in. */
    void setBaseUrl(const QString &baseUrl);
    QString baseUrl() const { return m_baseUrl; }

    /*! The OAuth broker used to renew the token when the API refuses it. Empty by
     *  default, in which case the renewal cannot be made. */
    void setBrokerUrl(const QString &brokerUrl);
    QString brokerUrl() const { return m_brokerUrl; }

    QString profileName() const { return m_profileName; }

    /*! How long one request (and the renewal after a refused token) may take;
     *  30 s unless changed. */
    void setRequestTimeout(int msec);
    int requestTimeout() const;

    QString getAccessToken() const;
    QString getRealmId() const;
    QString buildApiUrl(const QString &endpoint) const;

    void makeApiRequest(const QString &endpoint, const ResponseCallback &callback);
    void makeApiPostRequest(const QString &endpoint, const QJsonObject &payload, const ResponseCallback &callback);

    /*! An authorised request whose answer the caller judges: no renewal is
     *  asked for when it is refused. \a verb is "GET", "POST" and the like.
     *  Calls back at once (status 0) when nothing can be sent. */
    void sendForAnswer(const QByteArray &verb, const QString &endpoint, const QByteArray &body,
                       const AnswerCallback &callback);

    void executeQuery(const QString &query, const ResponseCallback &callback);
    void getAccounts(const QString &accountType, const ResponseCallback &callback);
    void getTransactions(const QString &entityType, const QString &whereClause, const ResponseCallback &callback);
    void createInvoice(const QJsonObject &invoice, const ResponseCallback &callback);
    void sendInvoice(const QString &invoiceId, const QString &email, const ResponseCallback &callback);
    void deleteInvoice(const QString &invoiceId, const ResponseCallback &callback);

    /*! The production company path, or the address TALLYFORGE_ENDPOINTS names. */
    static QString defaultBaseUrl();

    /*! The API minor version every request asks for. Intuit answers any
     *  version below 75 as 75 since August 2025, so asking for less would
     *  only hide what the answers really follow. */
    static QString minorVersion() { return QStringLiteral("75"); }

Q_SIGNALS:
    /*! The token was renewed in the store; a refused request can be retried. */
    void tokenRefreshRequired();

private:
    enum class Method { Get, Post };

    /*! The profile's "qbo" set as stored now; empty fields when there is none. */
    ServiceCredential storedSet() const;

    void sendRequest(Method method, const QString &endpoint, const QByteArray &body, const ResponseCallback &callback);
    /*! The request for \a endpoint with the stored token, or an error. */
    bool prepare(const QString &endpoint, QNetworkRequest *request, QString *accessToken, QString *error) const;
    void handleReply(const Answer &answer, Method method, const QString &sentToken, const ResponseCallback &callback);

    QString m_profileName;
    CredentialStore *m_store;
    TokenRefresher *m_refresher;
    RequestSender *m_sender;
    QString m_baseUrl;
    QString m_brokerUrl;
};

} // namespace qbo
} // namespace skills

#endif
