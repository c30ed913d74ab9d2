#ifndef TALLYFORGE_COMMAND_H
#define TALLYFORGE_COMMAND_H

#include <QCommandLineOption>
#include <QCoreApplication>
#include <QList>
#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace tallyforge {

class CommandContext;

/*! \brief One subcommand of the tallyforge tool: its name, its line in the
 *  tool's help, its own help with options and arguments, and what it does.
 *
 * run() reads the subcommand's arguments alike for every command (--help, an
 * unknown option) and hands the parsed line to execute(). Exit statuses: 0
 * success, 1 a "no" a script acts on, 2 an error.
 */
class Command
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::Command)

public:
    virtual ~Command();
    Command(const Command &) = delete;
    Command &operator=(const Command &) = delete;

    QString name() const { return m_name; }
    /*! The command's line in the tool's help. */
    QString summary() const { return m_summary; }

    /*! Runs the command with \a arguments (those after its name). */
    int run(CommandContext &context, const QStringList &arguments);

    /*! \a parser's help text under the usage line \a usage: the parser's own
     *  names the program by its path and puts the options first. */
    static QString helpWithUsage(const QCommandLineParser &parser, const QString &usage);

protected:
    /*! \a usage is the usage line after "tallyforge [-c STORE] NAME";
     *  \a description the paragraph of the command's help. */
    Command(const QString &name, const QString &summary, const QString &usage, const QString &description);

    void addOption(const QCommandLineOption &option);
    void addPositionalArgument(const QString &name, const QString &description, const QString &syntax = QString());

    virtual int execute(CommandContext &context, const QCommandLineParser &parser) = 0;

    /*! A mistake on this command's line; returns 2. */
    int usageError(CommandContext &context, const QString &message) const;

    /*! The version of the JSON documents the commands print. */
    static constexpr int JsonVersion = 1;

private:
    struct Positional
    {
        QString name;
        QString description;
        QString syntax;
    };

    QString m_name;
    QString m_summary;
    QString m_usage;
    QString m_description;
    QList<QCommandLineOption> m_options;
    QList<Positional> m_positionals;
};

} // namespace tallyforge

#endif
