/*
 * Counts outcomes while it formats one line per set. A renewed set counts as renewed, and renewed
 * elsewhere and skipped both count as skipped. A failed set counts as failed and is kept as a pair
 * for judgeFailures(). Client, service and message pass through plain(); a skip reason goes in as
 * given.
 */
#include "tallyforge/renewaltally.h"

#include "tallyforge/commandcontext.h"

using skills::RenewalCause;
using skills::RenewalCauses;

namespace tallyforge {

QString RenewalTally::renewed(const QString &client, const QString &service)
{
    ++m_renewed;
    return tr("%1 %2: renewed").arg(plain(client), plain(service));
}

QString RenewalTally::renewedElsewhere(const QString &client, const QString &service)
{
    ++m_skipped;
    return tr("%1 %2: skipped, renewed elsewhere").arg(plain(client), plain(service));
}

QString RenewalTally::failed(const QString &client, const QString &service, RenewalCause cause, const QString &message)
{
    ++m_failed;
    m_failedSets.append({client, service});
    return tr("%1 %2: failed, %3: %4").arg(plain(client), plain(service), RenewalCauses::name(cause), plain(message));
}

QString RenewalTally::skipped(const QString &client, const QString &service, const QString &reason)
{
    ++m_skipped;
    return tr("%1 %2: skipped, %3").arg(plain(client), plain(service), reason);
}

void RenewalTally::judgeFailures(const QSet<QPair<QString, QString>> &needPerson)
{
    // The count starts from zero, so a second call replaces the earlier judgement rather than
    // adding to it.
    m_needPerson = 0;
    for (const QPair<QString, QString> &set : std::as_const(m_failedSets)) {
        if (needPerson.contains(set))
            ++m_needPerson;
    }
}

QString RenewalTally::summary() const
{
    //: Scripts and journals read this line: keep its form.
    return tr("renewed %1, failed %2 (%3 need a person), skipped %4")
        .arg(m_renewed)
        .arg(m_failed)
        .arg(m_needPerson)
        .arg(m_skipped);
}

} // namespace tallyforge
