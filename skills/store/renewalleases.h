#ifndef SKILLS_RENEWALLEASES_H
#define SKILLS_RENEWALLEASES_H

#include "skills/common/renewalcause.h"
#include "skills/store/clientlist.h"
#include "skills/store/clientprofile.h"
#include "skills/store/clientrewrite.h"
#include "skills/store/leaseinfo.h"
#include "skills/store/leaserows.h"

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace skills {

class RenewalBook;
class StoreEngine;

/*! \brief The renewal leases as the credential store hands them out: taken
 *  for a set before its refresh token is spent, given back, or given back
 *  with the new tokens and the outcome in one transaction.
 *
 * The lease lets one renewer at a time, across programs, spend a set's
 * refresh token. Every operation is a write transaction of its own (or one
 * for a group, each set tried on its own when the group's fails); the
 * meaning of each is CredentialStore's, whose types these are.
 */
class RenewalLeases
{
    Q_DECLARE_TR_FUNCTIONS(skills::RenewalLeases)

public:
    /*! What taking a lease found. */
    enum class State { Taken, Busy, Failed };

    /*! What taking one set's lease in a group found. */
    struct Taken
    {
        State state = State::Failed;
        ClientProfile current; // on Taken: the client as it is in the file now
        QString error;         // on Failed
    };

    /*! How one renewal ends in the file: the lease given back, the new tokens
     *  (when \a change is set) and the outcome recorded. */
    struct End
    {
        QString client;
        QString service;
        QString holder;
        bool releaseLease = true;
        ClientRewrite::Change change; // empty: no tokens to store
        RenewalCause cause = RenewalCause::Renewed;
        QString message;    // free of secrets
        bool record = true; // false: only the lease goes (a set renewed elsewhere)
    };

    /*! What was done with one end. */
    struct EndResult
    {
        bool written = false;
        bool refused = false; // the change refused; nothing of this end was written
        /*! The lease was no longer the holder's (another renewer took the set
         *  over, or a new sign-in dropped it): nothing of this end was
         *  written, so a late renewer never stores over newer state. */
        bool leaseLost = false;
        QString error;
    };

    /*! The clients a group of ends wrote, and the list's updates for them. */
    struct Written
    {
        QStringList changed;
        QList<ClientList::Update> updates;
        bool piecemeal = false; // every changed client has its update
        QStringList recorded;   // clients whose ends only recorded an outcome
    };

    /*! How far another machine's clock may run ahead before a lease it
     *  granted counts as one no program of the suite could have granted. */
    static constexpr int kClockSkewMs = 5000;

    /*! \a list (null for a store that holds no clients) reads back what a
     *  write changed, for the store to take in after the commit. */
    RenewalLeases(StoreEngine &engine, const ClientList *list);

    State take(const QString &client, const QString &service, const QString &holder, int lifetimeMs,
               ClientProfile *current, QString *error);
    QList<Taken> takeAll(const QList<QPair<QString, QString>> &sets, const QString &holder, int lifetimeMs);
    QList<LeaseInfo> held(QString *error) const;
    /*! Leases left by renewals that ended without writing their outcome. */
    QList<LeaseInfo> abandoned(QString *error) const;
    bool release(const QString &client, const QString &service, const QString &holder, QString *error);
    /*! Gives the lease back, stores what \a change makes of the client and
     *  records the renewal; \a update receives the client as read back. */
    bool finish(const QString &client, const QString &service, const QString &holder,
                const ClientRewrite::Change &change, ClientList::Update *update, QString *error);
    /*! One transaction for \a ends; false (rolled back) when any part fails,
     *  with \a refused set when a change refused. */
    bool finishAll(const QList<End> &ends, Written *written, bool *refused, QString *error, bool *leaseLost = nullptr);
    /*! The words of an end refused because its lease was lost. */
    static QString leaseLostText();

private:
    /*! For an end whose lease is gone: true, with the change's own words in
     *  \a error, when the change refuses (its client or set is gone);
     *  otherwise false and leaseLostText(). Nothing is written either way. */
    bool refusedWithoutLease(const QString &client, const ClientRewrite::Change &change, QString *error);

public:
    QList<QPair<QString, QString>> storedTokens(const QList<QPair<QString, QString>> &sets, QString *error) const;

private:
    /*! Records a renewal that ended without its outcome written as in doubt. */
    static bool noteLeftBehind(RenewalBook &book, const std::optional<LeaseRows::Row> &left, QString *error);
    /*! Records the outcome inside a savepoint: a failed statement spoils a
     *  PostgreSQL transaction, and a record that cannot be written must not
     *  cost the new tokens. */
    void recordQuietly(RenewalBook &book, const QString &client, const QString &service, RenewalCause cause,
                       const QString &message);
    /*! takeAll() in one transaction; false when it failed as a whole. */
    bool takeTogether(const QList<QPair<QString, QString>> &sets, const QString &holder, int lifetimeMs,
                      QList<Taken> *taken);

    StoreEngine &m_engine;
    const ClientList *m_list;
};

} // namespace skills

#endif
