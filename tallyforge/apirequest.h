#ifndef TALLYFORGE_APIREQUEST_H
#define TALLYFORGE_APIREQUEST_H

#include "skills/net/requestsender.h"
#include "tallyforge/endpointoverrides.h"

#include <QByteArray>
#include <QObject>
#include <QPair>
#include <QString>
#include <QStringList>
#include <QUrl>

namespace skills {
class CredentialStore;
class TokenRefresher;
} // namespace skills

namespace tallyforge {

/*! \brief One authorised request to a service's API with a client's stored
 *  access token; when the service refuses the token (401), one renewal through
 *  the race-free renewal path and one retry.
 *
 * The request goes only to the service's own API: a path naming another host,
 * or a Deputy endpoint outside deputy.com, is refused before anything is sent.
 */
class ApiRequest : public QObject
{
    Q_OBJECT

public:
    ApiRequest(skills::CredentialStore *store, skills::TokenRefresher *refresher, const EndpointOverrides &endpoints,
               QObject *parent = nullptr);

    /*! Sends \a method \a path (with \a body when it is not null) for the
     *  stored client \a client's \a service set. Ends in one finished(). */
    void start(const QString &client, const QString &service, const QString &method, const QString &path,
               const QByteArray &body);

    /*! The answer's HTTP status; 0 when no answer came. */
    int status() const { return m_status; }
    /*! The answer's body, every secret the request carried masked. */
    QByteArray body() const { return m_body; }
    /*! Why no answer came, or what the renewal after a refusal said. */
    QString error() const { return m_error; }

Q_SIGNALS:
    void finished();

private:
    /*! The request's URL for the set as stored now; empty and m_error set when
     *  it may not be sent. */
    QUrl target(QString *token, QStringList *secrets, QByteArray *tenant);
    void send();
    void handleReply(const skills::RequestSender::Answer &answer, const QString &sentToken, const QStringList &secrets);
    void renewed(const QString &client, const QString &service, bool ok, const QString &message);
    void finish(int status, const QByteArray &body, const QString &error);

    skills::CredentialStore *m_store;
    skills::TokenRefresher *m_refresher;
    skills::RequestSender *m_sender;
    EndpointOverrides m_endpoints;
    QString m_client;
    QString m_service;
    QByteArray m_method;
    QString m_path;
    QByteArray m_requestBody;
    bool m_retried = false;
    bool m_awaitingRenewal = false;
    QPair<int, QByteArray> m_refused; // the answer that refused the token
    int m_status = 0;
    QByteArray m_body;
    QString m_error;
};

} // namespace tallyforge

#endif
