#ifndef SKILLS_STOREDHEALTH_H
#define SKILLS_STOREDHEALTH_H

#include "skills/renewal/sethealth.h"

#include <QList>
#include <QString>

namespace skills {

class CredentialStore;

/*! \brief Every stored set judged as it stands in the database now.
 *
 * "status" and "renew" must call a set the same thing: renew's count of sets
 * that need a person is the one status would give right after the run. Both
 * read the sets through here, so both judge the same records the same way.
 */
class StoredHealth
{
public:
    /*! Every set, in the store's order, judged with \a judgement; empty and
     *  a message in \a error when the database cannot be read. */
    static QList<SetHealth> read(const CredentialStore &store, const SetHealth::Judgement &judgement, QString *error);
};

} // namespace skills

#endif
