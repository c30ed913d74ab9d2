#ifndef SKILLS_CLIENTREWRITE_H
#define SKILLS_CLIENTREWRITE_H

#include "skills/store/clientprofile.h"

#include <QCoreApplication>
#include <QMap>
#include <QString>

#include <functional>

namespace skills {

class StoreEngine;
class WriteTransaction;

/*! \brief Inside a write: one client's rows read, changed and written back,
 *  with what goes with them in the same transaction.
 *
 * The leases of sets the change dropped go too (a lease outliving its set
 * would hold up the set connected again under that name), each set
 * whose refresh token is new is noted as having received one, which ends
 * whatever its renewals failed with, and a connected set whose tokens went
 * with a change of its app (TokenOwnership) is recorded as needing a
 * reconnect, which a health report would otherwise take for a set never
 * connected.
 */
class ClientRewrite
{
    Q_DECLARE_TR_FUNCTIONS(skills::ClientRewrite)

public:
    /*! Changes a client's stored profile inside a write transaction.
     *  \a exists says whether the database holds rows for the client;
     *  returning false refuses, and the function must then have put its
     *  message into \a error. */
    using Change = std::function<bool(ClientProfile &stored, bool exists, QString *error)>;

    enum class Outcome {
        Written,
        Refused, // the change refused; its message is in the error
        Failed,  // a statement failed; the error names a client whose lock was in the way
    };

    ClientRewrite(StoreEngine &engine, const WriteTransaction &write);

    /*! Reads \a clientName's rows, lets \a change edit them and writes them
     *  back. Unless Written, the transaction is the caller's to roll back (or
     *  to commit what it did before). */
    Outcome apply(const QString &clientName, const Change &change, QString *error);
    /*! Removes every row of \a clientName and the leases of its sets;
     *  \a removed says whether it had rows. On failure (the error names the
     *  client when its lock was in the way) the transaction is the caller's
     *  to roll back. */
    bool remove(const QString &clientName, bool *removed, QString *error);

private:
    bool dropLeasesOfRemovedSets(const QString &clientName, const ClientProfile &before,
                                 const QMap<QString, ServiceCredential> &after, QString *error);
    void noteNewRefreshTokens(const QString &clientName, const ClientProfile &before,
                              const QMap<QString, ServiceCredential> &after);
    void noteDroppedConnections(const QString &clientName, const ClientProfile &before,
                                const QMap<QString, ServiceCredential> &after);

    StoreEngine &m_engine;
    const WriteTransaction &m_write;
};

} // namespace skills

#endif
