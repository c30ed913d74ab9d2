// Layer skills/renewal: may include skills/common, store, services and net.
#ifndef SKILLS_TOKENREFRESHER_H
#define SKILLS_TOKENREFRESHER_H

#include "skills/store/credentialstore.h"
#include "skills/net/requestsender.h"
#include "skills/common/renewalcause.h"
#include "skills/store/servicecredential.h"

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>

#include <functional>

namespace skills {

class RenewalCommitQueue;
struct TokenReply;

/*! \brief Renews one client's access token for one service from its stored
 *  refresh token (Xero directly, "qbo" and "deputy" through the OAuth broker)
 *  and writes the new tokens back into the credential store.
 *
 * Each refreshTokens() call ends in exactly one refreshSuccess or refreshFailed,
 * inside the call when nothing could be sent. Xero and QuickBooks Online rotate
 * refresh tokens: the old one dies when the new one is issued. So a renewal
 * first takes the store's renewal lease for the set, which admits one renewer
 * at a time across every program, then sends the refresh token as it is in the
 * file under that lease, and stores the answer and gives the lease back in one
 * transaction. A renewer that finds the set renewed meanwhile by someone else
 * uses those tokens instead of spending the rotated one. Asking again for a set
 * whose renewal is already in flight here joins that renewal.
 */
class TokenRefresher : public QObject
{
    Q_OBJECT

public:
    explicit TokenRefresher(CredentialStore *store, QObject *parent = nullptr);

    void refreshTokens(const QString &clientName, const QString &serviceName, const QString &brokerUrl);

    /*! A renewal because a service refused \a refusedAccessToken: when the
     *  stored token is another one already, someone renewed since it was sent,
     *  and that renewal is reported as this one's success without a request. */
    void renewRefusedToken(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                           const QString &refusedAccessToken);

    /*! refreshTokens() for a set chosen while it held \a expectedAccessToken
     *  and \a expectedRefreshToken: when, under the lease, the set holds other
     *  tokens, someone renewed it since it was chosen; then nothing is sent
     *  and renewedElsewhere() is emitted instead of refreshSuccess(). */
    void renewIfUnchanged(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                          const QString &expectedAccessToken, const QString &expectedRefreshToken);

    /*! renewIfUnchanged() for a set whose lease the caller already asked for
     *  under leaseHolder() at \a takenAtMs (milliseconds since the epoch), with
     *  \a lease the answer. A busy lease is waited for as usual. */
    void renewWithLease(const QString &clientName, const QString &serviceName, const QString &brokerUrl,
                        const QString &expectedAccessToken, const QString &expectedRefreshToken,
                        const CredentialStore::TakenLease &lease, qint64 takenAtMs);

    /*! The name this refresher takes leases under (its own unless set).
     *  Refreshers of one batch share one, so that any of them may renew a set
     *  the batch leased. */
    QString leaseHolder() const { return m_holder; }
    void setLeaseHolder(const QString &holder);

    /*! With a queue, each renewal's end is written with others' in \a queue's
     *  groups, and reported once written; without (the default), in a
     *  transaction of its own at once. */
    void setCommitQueue(RenewalCommitQueue *queue);

    /*! Xero's token endpoint; the production URL unless a library user points it elsewhere. */
    void setXeroTokenUrl(const QUrl &url);

    /*! How long one token request may take (30 s unless changed). The lease
     *  lives this long plus a margin, so it never lapses while its own request
     *  can still be answered. */
    void setRequestTimeout(int msec);
    int requestTimeout() const;
    int leaseLifetime() const;
    /*! Whether a renewal asked for here has not ended yet. */
    bool isRenewing() const { return !m_renewals.isEmpty(); }

Q_SIGNALS:
    void refreshSuccess(const QString &clientName, const QString &serviceName);
    void refreshFailed(const QString &clientName, const QString &serviceName, const QString &errorMessage,
                       skills::RenewalCause cause);
    /*! After renewIfUnchanged(): another renewer stored new tokens first. */
    void renewedElsewhere(const QString &clientName, const QString &serviceName);
    /*! With a commit queue: the renewal no longer waits on the service or a
     *  lease; its end waits to be written, and its outcome follows once it
     *  is. A batch may start the next renewal now. */
    void endQueued(const QString &clientName, const QString &serviceName);

private:
    /*! One renewal of one set, with every caller waiting for it. */
    struct Renewal
    {
        QString storedName;
        QString service;
        QString brokerUrl;
        QString seenAccessToken; // what the callers last knew
        QString seenRefreshToken;
        QList<QPair<QString, QString>> callers; // (client, service) as each caller named them
        bool reportRenewedElsewhere = false;
        QElapsedTimer waiting;
        qint64 leaseEndsAt = 0; // milliseconds since the epoch; 0 while no lease is held
    };

    /*! The tokens a caller saw; null members mean "as loaded now". */
    struct Seen
    {
        const QString *accessToken = nullptr;
        const QString *refreshToken = nullptr;
        bool reportRenewedElsewhere = false;
    };
    void start(const QString &clientName, const QString &serviceName, const QString &brokerUrl, const Seen &seen);
    /*! A renewal that ends before a lease was taken: nothing is recorded. */
    void refuse(const QString &clientName, const QString &serviceName, const QString &message, RenewalCause cause);
    void attempt(const QString &key);
    void onLease(const QString &key, CredentialStore::LeaseState state, const ClientProfile &current,
                 const QString &error, qint64 takenAtMs);
    void send(const QString &key, const ServiceCredential &current);
    void handleReply(const QString &key, const RequestSender::Answer &answer, const QStringList &sentSecrets);
    enum class Record { Needed, Written };
    void succeed(const QString &key, Record record = Record::Needed);
    /*! Ends the renewal as the write of its end came out. */
    void handleStored(const QString &key, const CredentialStore::EndResult &result);
    enum class Lease { NotHeld, Held };
    /*! Ends the renewal as failed, giving the lease back when \a lease says it is held. */
    void fail(const QString &key, const QString &message, RenewalCause cause, Lease lease = Lease::NotHeld);
    void announceQueued(const QString &key);
    /*! Reports the end to every caller. */
    void reportFailure(const QString &key, const QString &message, RenewalCause cause);
    void store(const QString &key, const TokenReply &parsed);
    /*! What a refusal means when the set's last renewal lost its answer;
     *  empty otherwise. */
    QString afterLostAnswer(const Renewal &renewal) const;
    QString mask(const Renewal &renewal, const QString &message, const QStringList &sentSecrets) const;

    CredentialStore *m_store;
    RequestSender *m_sender;
    QUrl m_xeroTokenUrl;
    QString m_holder;                   // this refresher's name on the leases it takes
    QHash<QString, Renewal> m_renewals; // by stored client name and service
    RenewalCommitQueue *m_commits = nullptr;
};

} // namespace skills

#endif
