#ifndef TESTS_TALLYFORGEFIXTURE_H
#define TESTS_TALLYFORGEFIXTURE_H

#include "skills/common/renewalcause.h"
#include "skills/store/clientprofile.h"
#include "tests/support/servicestandins.h"
#include "tests/support/standinserver.h"

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

/*! What one command line of the tool ended in. */
struct Run
{
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

/*! A set with tokens from \a tag, its access token expiring \a expiresInSeconds from now. */
skills::ServiceCredential connectedSet(const QString &tag, qint64 expiresInSeconds);

/*! The status document's entry for \a client's \a service. */
QJsonObject statusEntry(const QByteArray &document, const QString &client, const QString &service);

/*! The counts of renew's last line; empty when it is not in its form. */
QList<int> renewSummary(const QByteArray &out);

/*! A token endpoint for many sets at once that rotates each set's refresh
 *  token the way Xero does: a grant issues "<prefix>-<n+1>" and kills
 *  "<prefix>-<n>"; a dead token is refused with invalid_grant. */
class RotatingTokens
{
public:
    /*! With \a grace, the token before the live one is still taken, as Xero
     *  takes it for 30 minutes after a rotation. */
    explicit RotatingTokens(int delayMs = 0, bool grace = false);

    StandInServer::Handler handler();

    QString liveToken(const QString &prefix) const;
    int grants(const QString &prefix) const { return m_grants.value(prefix); }
    int refusals() const { return m_refusals; }

private:
    int m_delayMs;
    bool m_grace;
    QHash<QString, int> m_live;
    QHash<QString, int> m_grants;
    int m_refusals = 0;
};

/*! \brief What the tool's tests share, whether they run the real program or
 *  its commands in this process: a database file in a fresh directory, the
 *  stand-in services, and the store as another program would write it.
 */
class TallyforgeFixture
{
protected:
    /*! A fresh directory, database path and stand-in server; a failure fails the running test. */
    void setUpFixture();
    /*! What TALLYFORGE_ENDPOINTS says for a run: every service at the stand-ins. */
    QString endpointsSetting() const;

    void seed(const QList<skills::ClientProfile> &clients, const QString &database = QString());
    QList<skills::ClientProfile> stored(const QString &database = QString()) const;
    /*! A statement on the SQLite file, as another tool would run it. */
    bool rawSql(const QString &statement);
    void record(const QString &client, const QString &service, skills::RenewalCause cause, const QString &message);

    std::unique_ptr<QTemporaryDir> m_dir;
    std::unique_ptr<StandInServer> m_server;
    QString m_db;
    // When set, the services answering as the real ones do, instead of m_server.
    std::unique_ptr<ServiceStandIns> m_services;
    QString m_xeroApi;
};

#endif
