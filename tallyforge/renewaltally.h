#ifndef TALLYFORGE_RENEWALTALLY_H
#define TALLYFORGE_RENEWALTALLY_H

#include "skills/common/renewalcause.h"

#include <QCoreApplication>
#include <QList>
#include <QPair>
#include <QSet>
#include <QString>

namespace tallyforge {

/*! \brief What a renewal run did, set by set and in sum, as a batch tool
 *  reports it: one line per set, then "renewed N, failed M (K need a
 *  person), skipped S", and an exit status that says whether a person is
 *  needed.
 *
 * Whether a failed set needs a person is status's judgement of the set as
 * stored once the run is over (judgeFailures()): a dead grant or refused app
 * credentials at once, a temporary failure (or a lost answer) only once it
 * has outlasted the grace period. Until then the set is counted as failed
 * but needs nobody: the next run retries it.
 */
class RenewalTally
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::RenewalTally)

public:
    /*! Each returns the set's line (no newline). */
    QString renewed(const QString &client, const QString &service);
    QString renewedElsewhere(const QString &client, const QString &service);
    QString failed(const QString &client, const QString &service, skills::RenewalCause cause, const QString &message);
    QString skipped(const QString &client, const QString &service, const QString &reason);

    /*! The sets failed() was told of, as (client, service) pairs. */
    const QList<QPair<QString, QString>> &failedSets() const { return m_failedSets; }
    /*! Counts, of the failed sets, those in \a needPerson. */
    void judgeFailures(const QSet<QPair<QString, QString>> &needPerson);

    QString summary() const;
    /*! 0 when every set renewed, was skipped or failed only for now; 1 when
     *  any needs a person. */
    int exitCode() const { return m_needPerson > 0 ? 1 : 0; }

    int renewedCount() const { return m_renewed; }
    int failedCount() const { return m_failed; }
    int needPersonCount() const { return m_needPerson; }
    int skippedCount() const { return m_skipped; }

private:
    int m_renewed = 0;
    int m_failed = 0;
    int m_needPerson = 0;
    int m_skipped = 0;
    QList<QPair<QString, QString>> m_failedSets;
};

} // namespace tallyforge

#endif
