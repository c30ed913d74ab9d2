#ifndef TALLYFORGE_TESTCOMMAND_H
#define TALLYFORGE_TESTCOMMAND_H

#include "tallyforge/storecommand.h"

namespace tallyforge {

/*! \brief "test": asks each service with one read-only request whether a
 *  client's stored sets work; one line per set. */
class TestCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::TestCommand)

public:
    TestCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! The sets of \a client to test: the one named on the command line, or
     *  every set that holds tokens. An exit status when there is none. */
    static std::optional<int> chooseServices(CommandContext &context, const QCommandLineParser &parser,
                                             const QString &client, QStringList *services);
};

} // namespace tallyforge

#endif
