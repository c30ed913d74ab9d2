#ifndef TALLYFORGE_APIKEYCOMMAND_H
#define TALLYFORGE_APIKEYCOMMAND_H

#include "tallyforge/storecommand.h"

namespace tallyforge {

/*! \brief "api-key": sets the broker API key from standard input, clears it,
 *  or shows that one is stored without showing it. */
class ApiKeyCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::ApiKeyCommand)

public:
    ApiKeyCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    /*! Only "set" may create the database. */
    bool storeMustExist(const QCommandLineParser &parser) const override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    int set(CommandContext &context) const;
    int show(CommandContext &context) const;
};

} // namespace tallyforge

#endif
