#ifndef SKILLS_RENEWALIMPORT_H
#define SKILLS_RENEWALIMPORT_H

#include "skills/store/renewalrecord.h"

#include <QCoreApplication>
#include <QList>
#include <QString>

namespace skills {

class StoreEngine;

/*! \brief Inside a write: sets' renewal records put in as another store kept
 *  them, for an import that moves a store.
 *
 * A renewal or a token write records what happens now; an import brings
 * what happened before, elsewhere: the last renewal with its own times, and
 * when the refresh token was received. Written after the sets, it replaces
 * what writing them noted (a receipt at this moment for every refresh token
 * that is new to this store), so a failing set keeps failing since when it
 * did and an old Xero refresh token keeps its age.
 */
class RenewalImport
{
    Q_DECLARE_TR_FUNCTIONS(skills::RenewalImport)

public:
    explicit RenewalImport(StoreEngine &engine);

    /*! Replaces each record's set's last renewal and token receipt with the
     *  record's: no last renewal where renewedAt is invalid, no receipt where
     *  refreshTokenAt is. The transaction is the caller's. */
    bool put(const QList<RenewalRecord> &records, QString *error);

private:
    bool putOne(const RenewalRecord &record, QString *error);

    StoreEngine &m_engine;
};

} // namespace skills

#endif
