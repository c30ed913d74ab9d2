#ifndef TALLYFORGE_COMMANDS_H
#define TALLYFORGE_COMMANDS_H

#include "tallyforge/commandcontext.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

namespace tallyforge {

class Command;

/*! \brief The tallyforge command line: reads the global options, then runs
 *  one subcommand against the credential store and returns its exit status
 *  (0 success, 1 a "no" a script acts on, 2 an error).
 *
 * The subcommands are one list: the tool's help names them from it and the
 * first argument is looked up in it.
 */
class Commands
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::Commands)

public:
    Commands(const CommandContext::Console &console, const QString &defaultDatabase);
    ~Commands();
    Commands(const Commands &) = delete;
    Commands &operator=(const Commands &) = delete;

    int run(const QStringList &arguments);

private:
    /*! The tool's help paragraph, with a line for each subcommand. */
    QString description() const;
    Command *find(const QString &name) const;

    CommandContext m_context;
    QString m_defaultDatabase;
    std::vector<std::unique_ptr<Command>> m_commands;
};

} // namespace tallyforge

#endif
