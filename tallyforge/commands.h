#ifndef TALLYFORGE_COMMANDS_H
#define TALLYFORGE_COMMANDS_H

#include "skills/credentialstore.h"
#include "tallyforge/endpointoverrides.h"

#include <QCoreApplication>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <optional>

class QCommandLineParser;

namespace tallyforge {

/*! \brief The tallyforge command line: reads the global options, then runs
 *  one subcommand against the credential store and returns its exit status
 *  (0 success, 1 a "no" a script acts on, 2 an error).
 *
 * Output goes to the streams given, so the caller decides where it lands;
 * whether each is a terminal decides tables, progress and confirmations.
 */
class Commands
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::Commands)

public:
    struct Console
    {
        QTextStream &in;
        QTextStream &out;
        QTextStream &err;
        int inFd = -1;          // the terminal on standard input, or -1
        bool outIsTerminal = false;
        bool errIsTerminal = false;
    };

    Commands(const Console &console, const QString &defaultDatabase);

    int run(const QStringList &arguments);

private:
    int clients(const QStringList &arguments);
    int status(const QStringList &arguments);
    int renew(const QStringList &arguments);
    int test(const QStringList &arguments);
    int api(const QStringList &arguments);
    int exportStore(const QStringList &arguments);
    int importStore(const QStringList &arguments);
    int apiKey(const QStringList &arguments);
    int remove(const QStringList &arguments);

    /*! Processes \a arguments (the subcommand's, without it) with \a parser;
     *  returns the exit status when the command ends here (help, an error). */
    std::optional<int> parse(QCommandLineParser &parser, const QString &subcommand, const QString &usage,
                             const QStringList &arguments);
    int usageError(const QString &subcommand, const QString &message);
    int fail(const QString &message);
    /*! Opens the store; \a mustExist refuses to create a missing file. */
    enum class StoreContents { Clients, Summaries };
    /*! Summaries: the database is opened but no client is read; see
     *  CredentialStore::setSummaries(). */
    bool openStore(bool mustExist, StoreContents contents = StoreContents::Clients);
    bool openEndpoints(EndpointOverrides *endpoints);
    /*! The stored name \a name means: the exact one, else the only one that
     *  differs in letter case. */
    std::optional<QString> resolveClient(const QString &name);
    /*! A line from standard input, without echo on a terminal. */
    QString readSecretLine(const QString &prompt);

    Console m_console;
    QString m_defaultDatabase;
    QString m_databasePath;
    skills::CredentialStore m_store;
};

} // namespace tallyforge

#endif
