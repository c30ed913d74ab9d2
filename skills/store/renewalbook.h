#ifndef SKILLS_RENEWALBOOK_H
#define SKILLS_RENEWALBOOK_H

#include "skills/store/leaseinfo.h"
#include "skills/store/leaserows.h"
#include "skills/store/renewalrecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <optional>

namespace skills {

class StoreEngine;

/*! \brief The statements on the renewal leases and the renewal log, inside
 *  whatever transaction the credential store has open.
 *
 * The lease lets one renewer at a time, across programs, spend a set's
 * refresh token; the log keeps each set's last renewal. Neither is part of
 * the clients, so neither moves what other programs watch for.
 */
class RenewalBook
{
    Q_DECLARE_TR_FUNCTIONS(skills::RenewalBook)

public:
    /*! A time for each (client, service) set. */
    using SetTimes = QHash<QPair<QString, QString>, QDateTime>;

    explicit RenewalBook(StoreEngine &engine);

    /*! Whether a holder other than \a holder has a lease on the set that
     *  lasts past \a now (milliseconds since the epoch); no value on failure.
     *  A lease ending after \a latestValid cannot have been granted by any
     *  program of the suite (a clock that ran ahead, a forged row) and counts
     *  as no lease, as does one whose holder is a process of this machine
     *  that no longer runs. \a left (when given) receives the row of a
     *  renewal that ended without writing its outcome (LeaseRows). */
    std::optional<bool> heldByAnother(const QString &client, const QString &service, const QString &holder, qint64 now,
                                      qint64 latestValid, QString *error,
                                      std::optional<LeaseRows::Row> *left = nullptr);
    /*! Gives the lease to \a holder until \a expiresAt (milliseconds since
     *  the epoch), noting this program, host and process as its holder. */
    bool take(const QString &client, const QString &service, const QString &holder, qint64 expiresAt, QString *error);
    /*! Gives the lease back if \a holder still holds it. */
    /*! \a held (when given) receives whether \a holder still held it: a
     *  lease another renewer took over, or one a new sign-in dropped, is
     *  no longer this holder's. */
    bool release(const QString &client, const QString &service, const QString &holder, QString *error,
                 bool *held = nullptr);
    /*! Drops the leases of \a client's \a service set, or of all its sets
     *  when \a service is empty, whoever holds them. */
    bool dropLeases(const QString &client, const QString &service, QString *error);
    /*! Every lease that holds at \a now (LeaseRows::holds()), by client and service. */
    QList<LeaseInfo> heldLeases(qint64 now, QString *error) const;
    /*! Every lease left by a renewal that ended without writing its outcome. */
    QList<LeaseInfo> abandonedLeases(qint64 now, QString *error) const;

    bool record(const QString &client, const QString &service, RenewalCause cause, const QString &message,
                QString *error);
    /*! Every set's last renewal; \a receipts (when given) receives
     *  refreshTokenTimes(), read on the way. */
    QList<RenewalRecord> lastRenewals(QString *error, SetTimes *receipts = nullptr) const;
    /*! The last renewals of \a clients' sets only, in a few statements for
     *  however many clients; \a receipts (when given) receives their
     *  refreshTokenTimes(), read on the way. */
    QList<RenewalRecord> lastRenewals(QString *error, const QStringList &clients, SetTimes *receipts = nullptr) const;
    bool forget(const QString &client, const QString &service, QString *error);

    /*! Notes that the set received a new refresh token now: whatever its
     *  renewals failed with is over. */
    bool noteNewRefreshToken(const QString &client, const QString &service, QString *error);
    /*! Ends a temporary failure of the set; other causes stay. */
    bool clearTemporaryFailure(const QString &client, const QString &service, QString *error);
    QHash<QPair<QString, QString>, QDateTime> refreshTokenTimes(QString *error) const;
    /*! refreshTokenTimes() of \a clients' sets only. */
    QHash<QPair<QString, QString>, QDateTime> refreshTokenTimes(QString *error, const QStringList &clients) const;

    /*! Creates the log's tables, or adds the columns an older log lacks. */
    bool ensureTables(QString *error);

private:
    QList<LeaseInfo> leases(qint64 now, bool held, QString *error) const;
    /*! The readers above: all sets when \a clients is null. */
    QList<RenewalRecord> readRenewals(const QStringList *clients, QString *error, SetTimes *receipts) const;
    /*! The log's rows of \a clients (all when null); false with the
     *  database's words in \a failure. */
    bool readLogRows(const QStringList *clients, const SetTimes &receipts, QList<RenewalRecord> *records,
                     QString *failure) const;
    QHash<QPair<QString, QString>, QDateTime> readReceipts(const QStringList *clients, QString *error) const;

    StoreEngine &m_engine;
    bool m_tablesReady = false; // ensureTables() succeeded through this book
};

} // namespace skills

#endif
