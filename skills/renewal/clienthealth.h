#ifndef SKILLS_CLIENTHEALTH_H
#define SKILLS_CLIENTHEALTH_H

#include "skills/renewal/sethealth.h"
#include "skills/store/clientprofile.h"
#include "skills/store/renewalrecord.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>

namespace skills {

/*! \brief A client's health: every set judged by SetHealth, and the one
 *  that is worst, so a list of clients can answer "who needs me?" the way
 *  the status report does set by set.
 *
 * Worst means: a set that needs a person, before one whose renewals are in
 * doubt or retrying, before an expiring one, before an ageing Xero refresh
 * token, before ok; a set that is not connected only speaks for a client
 * with nothing else.
 *
 * A plain value judged from values: the client's sets and the records kept
 * beside them, however the caller came by them, so a test can judge any
 * records against any clock.
 */
class ClientHealth
{
    Q_DECLARE_TR_FUNCTIONS(skills::ClientHealth)

public:
    /*! The judgement a window makes: the store's API key and the
     *  environment's Xero client ID, a 30-minute margin and a one-hour grace. */
    static SetHealth::Judgement windowJudgement(const QDateTime &now, bool hasApiKey);
    static constexpr qint64 kWindowMarginSeconds = 30 * 60;
    static constexpr qint64 kWindowGraceSeconds = 60 * 60;

    /*! What is kept beside one client's sets, by service: each set's last
     *  renewal and when it last received a new refresh token. A set with
     *  neither is absent. */
    struct Records
    {
        QHash<QString, RenewalRecord> lastRenewals;
        QHash<QString, QDateTime> refreshTokenTimes; // UTC
    };

    /*! Judges each of \a client's sets with its \a records. */
    static ClientHealth of(const ClientProfile &client, const Records &records, const SetHealth::Judgement &judgement);

    /*! One per set, in the client's service order. */
    QList<SetHealth> sets;

    /*! The worst set; null for a client without sets. */
    const SetHealth *worst() const { return m_worst < 0 ? nullptr : &sets.at(m_worst); }
    /*! Some set needs a person now. */
    bool needsAttention() const { return m_attention; }
    /*! The list's words: the worst set's state and, where it matters, which set. */
    QString text() const;
    /*! Why the worst set needs a person, or its warning; empty otherwise. */
    QString explanation() const;

    /*! Whether everything a view shows of the two differs in nothing: every
     *  set's state, access, whether it needs a person, its warnings and its
     *  last renewal. */
    bool showsAlike(const ClientHealth &other) const;

    /*! Whether judging \a client again with \a records would start from
     *  what this judgement started from: the same sets and the same records.
     *  Only the clock could then change the outcome. */
    bool sameInputs(const ClientProfile &client, const Records &records) const;

    /*! How bad a set is, for choosing the worst; higher is worse. */
    static int severity(const SetHealth &set);

private:
    int m_worst = -1;
    bool m_attention = false;
};

} // namespace skills

#endif
