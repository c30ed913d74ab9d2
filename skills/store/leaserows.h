#ifndef SKILLS_LEASEROWS_H
#define SKILLS_LEASEROWS_H

#include "skills/store/leaseinfo.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

#include <optional>

namespace skills {

class StoreEngine;

/*! \brief One reading of the renewal leases for every program: which are
 *  held, and which were left behind by a renewer that ended without writing
 *  what its renewal came to.
 *
 * A renewer gives its lease back in the transaction that writes its end, so
 * a lease row still there once it lapsed, or whose holder is a process of
 * this machine that no longer runs, is a renewal whose outcome nobody
 * stored: its request may have gone out and the service may have renewed
 * the token. A lease the suite could not have granted (it ends further
 * ahead than any lifetime allows) or whose expiry cannot be read holds
 * nothing.
 */
class LeaseRows
{
    Q_DECLARE_TR_FUNCTIONS(skills::LeaseRows)

public:
    struct Row
    {
        LeaseInfo info;
        QString holder;
        bool readable = true; // an expiry that is a whole number of milliseconds
    };

    explicit LeaseRows(StoreEngine &engine);

    /*! The lease row of one set; nothing when there is none, and \a error
     *  set when it could not be read. */
    std::optional<Row> of(const QString &client, const QString &service, QString *error) const;
    /*! Every lease row, ordered by client and service; false on failure. */
    bool all(QList<Row> *rows, QString *error) const;

    /*! Whether \a row keeps others from the set at \a now (milliseconds since
     *  the epoch): readable, lapsing after \a now and not after
     *  \a latestValid, its holder not known to be gone. */
    static bool holds(const Row &row, qint64 now, qint64 latestValid);
    /*! Whether \a row is a renewal that ended without its outcome written. */
    static bool abandoned(const Row &row, qint64 now, qint64 latestValid);
    /*! Why the set is in doubt because of \a row, for the renewal log. */
    static QString abandonedText(const Row &row);

private:
    /*! Whether \a info's holder is a process of this machine that no longer runs. */
    static bool holderGone(const LeaseInfo &info);

    StoreEngine &m_engine;
};

} // namespace skills

#endif
