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
    /*! A setup: nothing it asks for could be saved, so a critical box and the
     *  program ends. */
    Stop,
};

/*! Opens \a path into \a store as the program starts. When it cannot, the
 *  store's reason is shown as plain text in the box \a without calls for, and
 *  false is returned; ending the program is left to the caller. */
bool openCredentialStore(skills::CredentialStore *store, const QString &path, WithoutStore without);

} // namespace tooling

#endif
