#ifndef SKILLS_CLIENTTWINS_H
#define SKILLS_CLIENTTWINS_H

#include <QString>
#include <QStringList>

namespace skills {

class CredentialStore;

/*! \brief The stored clients a typed name may mean without naming them
 *  exactly: names that differ from it only in letter case or in how their
 *  letters are encoded ("é" as one character or as "e" and an accent).
 *
 * The store keeps every exact name as a client of its own, so a setup asks
 * about these before it creates one beside them.
 */
class ClientTwins
{
public:
    /*! The clients of \a store whose names are twins of \a name, in list
     *  order; empty when a client is stored under exactly \a name or none is
     *  that similar. */
    static QStringList of(const CredentialStore &store, const QString &name);

    /*! What two twins have in common. */
    static QString key(const QString &name);
};

} // namespace skills

#endif
