#ifndef TOOLING_OPENCREDENTIALSTORE_H
#define TOOLING_OPENCREDENTIALSTORE_H

#include <QString>

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! What a windowed program does when its credential store will not open. */
enum class WithoutStore {
    /*! A viewer: a warning, then its window over the empty store. */
    GoOnEmpty,
    /*! A viewer that only reads: as GoOnEmpty, but a database file that is
     *  not there is left so (neither it nor its folder is made) and is no
     *  failure to warn of; the window's empty state names it
     *  (missingDatabase()) and what creates one. */
    GoOnEmptyCreatingNothing,
    /*! A setup: nothing it asks for could be saved, so a critical box and the
     *  program ends. */
    Stop,
};

/*! Opens \a path into \a store as the program starts. When it cannot, the
 *  store's reason is shown as plain text in the box \a without calls for
 *  (none for a database a reader leaves missing), and false is returned;
 *  ending the program is left to the caller. */
bool openCredentialStore(skills::CredentialStore *store, const QString &path, WithoutStore without);

/*! The database file (absolute) that \a store was to open under
 *  WithoutStore::GoOnEmptyCreatingNothing and found missing; empty when the
 *  store is open or was never asked to. */
QString missingDatabase(const skills::CredentialStore *store);

} // namespace tooling

#endif
