#ifndef SKILLS_RENEWALLOG_H
#define SKILLS_RENEWALLOG_H

#include "skills/common/renewalcause.h"
#include "skills/store/renewalrecord.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QPair>
#include <QString>

#include <functional>

namespace skills {

class RenewalBook;
class StoreEngine;

/*! \brief Each set's last renewal as the credential store keeps it: every
 *  change a write of its own, every read straight from the database.
 *
 * One transaction per change, so that the feed rows it leaves are known as
 * this program's and a record's read and write go together. The statements
 * are RenewalBook's.
 */
class RenewalLog
{
public:
    explicit RenewalLog(StoreEngine &engine);

    /*! Keeps \a cause and \a message (free of secrets) as the set's last
     *  renewal: a failure keeps the time the failing began, a renewal ends it. */
    bool record(const QString &client, const QString &service, RenewalCause cause, const QString &message,
                QString *error);
    /*! A live check found the set working: a temporary failure is over. */
    bool clearTemporaryFailure(const QString &client, const QString &service, QString *error);
    /*! Drops the records of \a client's \a service set, or of all its sets
     *  when \a service is empty. */
    bool forget(const QString &client, const QString &service, QString *error);

    QList<RenewalRecord> lastRenewals(QString *error) const;
    QHash<QPair<QString, QString>, QDateTime> refreshTokenTimes(QString *error) const;

private:
    /*! Runs \a change on \a client's records in a write of its own. */
    bool write(const QString &client, const std::function<bool(RenewalBook &)> &change, QString *error);

    StoreEngine &m_engine;
};

} // namespace skills

#endif
