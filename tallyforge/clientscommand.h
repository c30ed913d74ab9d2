#ifndef TALLYFORGE_CLIENTSCOMMAND_H
#define TALLYFORGE_CLIENTSCOMMAND_H

#include "tallyforge/storecommand.h"

namespace tallyforge {

/*! \brief "clients": the clients and the services they hold sets for, as a
 *  list or as JSON; never a secret. */
class ClientsCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::ClientsCommand)

public:
    ClientsCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    void writeJson(CommandContext &context) const;

    QCommandLineOption m_json;
};

} // namespace tallyforge

#endif
