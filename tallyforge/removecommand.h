#ifndef TALLYFORGE_REMOVECOMMAND_H
#define TALLYFORGE_REMOVECOMMAND_H

#include "tallyforge/storecommand.h"

namespace tallyforge {

/*! \brief "remove": removes a client with all its sets, or one of its sets,
 *  after a confirmation on a terminal or with --yes. */
class RemoveCommand : public StoreCommand
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::RemoveCommand)

public:
    RemoveCommand();

protected:
    std::optional<int> checkArguments(CommandContext &context, const QCommandLineParser &parser) override;
    int executeWithStore(CommandContext &context, const QCommandLineParser &parser,
                         const QStringList &clients) override;

private:
    /*! Asks the operator before removing \a what; the exit status when the
     *  answer is no or cannot be asked. */
    std::optional<int> refused(CommandContext &context, const QString &what) const;

    QCommandLineOption m_yes;
};

} // namespace tallyforge

#endif
