#ifndef TOOLING_SIMILARCLIENTQUESTION_H
#define TOOLING_SIMILARCLIENTQUESTION_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <optional>

class QWidget;

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief "Is this the stored client you mean?": asked before a window
 *  stores a client under a name that differs from a stored client's only in
 *  letter case, since the store would keep it as a second client.
 */
class SimilarClientQuestion
{
    Q_DECLARE_TR_FUNCTIONS(tooling::SimilarClientQuestion)

public:
    /*! The stored clients whose names differ from \a name only in letter
     *  case (or in how their letters are encoded: skills::ClientTwins), in
     *  list order; empty when a client is stored under exactly \a name or
     *  none is that similar. */
    static QStringList storedTwins(const skills::CredentialStore &store, const QString &name);

    /*! The name to go on with: \a typed as given when it has no twin
     *  (compared without surrounding white space) or the operator keeps it,
     *  or the stored twin the operator says was meant, each twin being
     *  offered; none when the operator cancelled. Reads the database first:
     *  another program may have added the client. */
    static std::optional<QString> ask(QWidget *parent, skills::CredentialStore *store, const QString &typed);
};

} // namespace tooling

#endif
