#ifndef TALLYFORGE_RENEWALRUN_H
#define TALLYFORGE_RENEWALRUN_H

#include <QList>
#include <QObject>
#include <QPair>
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
 * a run never spends a refresh token another renewer is spending. Every set
 * ends in one setFinished(); finished() follows the last.
 */
class RenewalRun : public QObject
{
    Q_OBJECT

public:
    using Set = QPair<QString, QString>; // stored client name, service key
    /*! Makes one slot's refresher, a child of \a parent. */
    using RefresherFactory = std::function<skills::TokenRefresher *(QObject *parent)>;

    RenewalRun(const RefresherFactory &makeRefresher, const QString &brokerUrl, QObject *parent = nullptr);

    /*! Starts renewing \a sets, \a jobs at a time. */
    void start(const QList<Set> &sets, int jobs);

    int total() const { return m_total; }
    int done() const { return m_done; }
    int failures() const { return m_failures; }
    bool isFinished() const { return m_done == m_total; }

Q_SIGNALS:
    void setFinished(const QString &client, const QString &service, bool ok, const QString &message);
    void finished();

private:
    struct Slot
    {
        skills::TokenRefresher *refresher = nullptr;
        Set current;
        bool busy = false;
        bool starting = false;
    };

    void startNext(int slot);
    void onResult(int slot, const QString &client, const QString &service, bool ok, const QString &message);

    RefresherFactory m_makeRefresher;
    QString m_brokerUrl;
    QList<Slot> m_slots;
    QList<Set> m_waiting;
    int m_total = 0;
    int m_done = 0;
    int m_failures = 0;
};

} // namespace tallyforge

#endif
