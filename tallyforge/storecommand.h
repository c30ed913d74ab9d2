#ifndef TALLYFORGE_STORECOMMAND_H
#define TALLYFORGE_STORECOMMAND_H

#include "tallyforge/command.h"
#include "tallyforge/commandcontext.h"

#include <optional>

namespace tallyforge {

/*! \brief A command that works on the credential store: once its arguments
 *  are checked, it reads the endpoints when it talks to services, opens the
 *  store and turns the client names typed into stored ones, in that order.
 */
class StoreCommand : public Command
{
protected:
    /*! Which positional arguments name clients. */
    enum class ClientArguments { None, First, All };
    struct Needs
    {
        bool endpoints = false;
        CommandContext::StoreContents contents = CommandContext::StoreContents::Clients;
        ClientArguments clients = ClientArguments::None;
    };

    StoreCommand(const QString &name, const QString &summary, const QString &usage, const QString &description,
                 const Needs &needs);

    /*! Checks the arguments before anything is opened; the exit status when
     *  the command ends here. */
    virtual std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) = 0;
    /*! Whether a missing database file is an error rather than created. */
    virtual bool storeMustExist(const QCommandLineParser &) const { return true; }
    /*! Runs on the open store; \a clients are the stored names the client
     *  arguments mean, each once, in the order given. */
    virtual int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                                 const QStringList &clients) = 0;

private:
    int execute(CommandContext &context, const QCommandLineParser &parser) final;

    Needs m_needs;
};

} // namespace tallyforge

#endif
