#ifndef TALLYFORGE_IMPORTCOMMAND_H
#define TALLYFORGE_IMPORTCOMMAND_H

#include "tallyforge/storecommand.h"
#include "tallyforge/transferdocument.h"

#include <QStringList>

namespace skills {
class CredentialStore;
}

namespace tallyforge {

/*! \brief "import": merges a document written by export into the store,
 *  every client and its sets' renewal history in one transaction. */
class ImportCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::ImportCommand)

public:
    ImportCommand();

protected:
    /*! Reads and checks the whole document before the store is opened: a
     *  bad one writes nothing, not even a new database file. */
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    bool storeMustExist(const QCommandLineParser &) const override { return false; }
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! Why the document cannot be imported, one reason a line; empty when
     *  it can. Completes bare Deputy hosts in the document on the way. */
    QStringList refusals();
    /*! What is imported as it is but likely not meant so, one note a line:
     *  clients without sets, unknown service keys, unreadable expiries, and
     *  names that are twins of each other or of \a store's clients. */
    QStringList notes(const skills::CredentialStore &store) const;

    TransferDocument m_document;
};

} // namespace tallyforge

#endif
