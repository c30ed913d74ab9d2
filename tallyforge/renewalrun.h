#ifndef TALLYFORGE_RENEWALRUN_H
#define TALLYFORGE_RENEWALRUN_H

#include "skills/renewalcause.h"

#include <QList>
#include <QObject>
#include <QString>

#include <functional>

namespace skills {
class TokenRefresher;
}

namespace tallyforge {

/*! \brief Renews a list of credential sets, a given number at a time.
 *
 * Each of the parallel slots has its own TokenRefresher (and so its own
 * connections: one network manager keeps at most six to a host, which would
 * cap the run below what was asked). The refreshers take each set's lease, so
 * a run never spends a refresh token another renewer is spending, and renew
 * a set only while it still holds the tokens it was chosen with: a set
 * another program renewed after this run chose it is left alone. Every set
 * ends in one setFinished(); finished() follows the last.
 */
class RenewalRun : public QObject
{
    Q_OBJECT

public:
    struct Set
    {
        QString client;  // as stored
        QString service; // key
        // The tokens the set held when it was chosen.
        QString accessToken;
        QString refreshToken;
    };
    enum class Result { Renewed, RenewedElsewhere, Failed };
    /*! Makes one slot's refresher, a child of \a parent. */
    using RefresherFactory = std::function<skills::TokenRefresher *(QObject *parent)>;

    RenewalRun(const RefresherFactory &makeRefresher, const QString &brokerUrl, QObject *parent = nullptr);

    /*! Starts renewing \a sets, \a jobs at a time. */
    void start(const QList<Set> &sets, int jobs);

    int total() const { return m_total; }
    int done() const { return m_done; }
    bool isFinished() const { return m_done == m_total; }

Q_SIGNALS:
    /*! \a cause and \a message matter only for a failure. */
    void setFinished(const QString &client, const QString &service, tallyforge::RenewalRun::Result result,
                     skills::RenewalCause cause, const QString &message);
    void finished();

private:
    struct Slot
    {
        skills::TokenRefresher *refresher = nullptr;
        QString client;
        QString service;
        bool busy = false;
        bool starting = false;
    };

    void startNext(int slot);
    void onResult(int slot, const QString &client, const QString &service, Result result, skills::RenewalCause cause,
                  const QString &message);

    RefresherFactory m_makeRefresher;
    QString m_brokerUrl;
    QList<Slot> m_slots;
    QList<Set> m_waiting;
    int m_total = 0;
    int m_done = 0;
};

} // namespace tallyforge

#endif
