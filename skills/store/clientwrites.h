#ifndef SKILLS_CLIENTWRITES_H
#define SKILLS_CLIENTWRITES_H

#include "skills/store/clientlist.h"
#include "skills/store/clientrewrite.h"
#include "skills/store/renewalrecord.h"

#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

#include <functional>

namespace skills {

class StoreEngine;

/*! \brief The credential store's writes of clients' rows, each one
 *  transaction: one client changed or removed and read back for the list,
 *  or several clients changed together with the renewal records an import
 *  brings.
 *
 * Only the database is written here; taking the result into the list and
 * telling listeners is CredentialStore's, after the commit.
 */
class ClientWrites
{
    Q_DECLARE_TR_FUNCTIONS(skills::ClientWrites)

public:
    /*! The renewal records an import leaves, asked once every change ran. */
    using Renewals = std::function<QList<RenewalRecord>()>;

    /*! \a list reads back what a write changed. */
    ClientWrites(StoreEngine &engine, const ClientList &list);

    /*! Lets \a change edit the rows of the client named \a name (trimmed,
     *  matched exactly) and writes them back; \a update receives the client
     *  as read back before the commit. */
    bool update(const QString &name, const ClientRewrite::Change &change, ClientList::Update *update, QString *error);
    /*! Removes every row of \a name and the leases of its sets; \a removed
     *  says whether it had rows, \a update receives it as read back. */
    bool remove(const QString &name, bool *removed, ClientList::Update *update, QString *error);
    /*! update() for each of \a names in one transaction, then \a renewals()
     *  (when set) put in place of the records the writes noted: every change
     *  is written or none is. The list is not read back. */
    bool updateAll(const QStringList &names, const ClientRewrite::Change &change, const Renewals &renewals,
                   QString *error);

private:
    StoreEngine &m_engine;
    const ClientList &m_list;
};

} // namespace skills

#endif
