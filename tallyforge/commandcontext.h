#ifndef TALLYFORGE_COMMANDCONTEXT_H
#define TALLYFORGE_COMMANDCONTEXT_H

#include "skills/store/credentialstore.h"
#include "tallyforge/endpointoverrides.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QIODevice>
#include <QString>
#include <QTextStream>

#include <optional>

namespace tallyforge {

/*! \brief What every subcommand works with: the console, the credential
 *  store, the service endpoints and the lookup of a client by the name typed.
 *
 * Errors are printed here, in one form, and the caller returns the exit
 * status these functions give (2 for an error).
 */
class CommandContext
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::CommandContext)

public:
    /*! Where output lands is the caller's choice; whether each stream is a
     *  terminal decides tables, progress and confirmations. */
    struct Console
    {
        QTextStream &in;
        QTextStream &out;
        QTextStream &err;
        int inFd = -1; // the terminal on standard input, or -1
        bool outIsTerminal = false;
        bool errIsTerminal = false;
        int outColumns = 0; // the terminal's width on standard output; 0 when not a terminal
        /*! Standard input and output as bytes (a document read whole, an
         *  answer passed on as it came); null: the process's own. Set when
         *  the commands run inside another program, as the tests run them. */
        QIODevice *rawIn = nullptr;
        QIODevice *rawOut = nullptr;
    };

    enum class StoreContents {
        Clients,
        /*! The database is opened but no client is read; see
         *  CredentialStore::setSummaries(). */
        Summaries,
    };

    explicit CommandContext(const Console &console);

    QTextStream &in() { return m_console.in; }
    QTextStream &out() { return m_console.out; }
    QTextStream &err() { return m_console.err; }
    bool inputIsTerminal() const { return m_console.inFd >= 0; }
    bool outIsTerminal() const { return m_console.outIsTerminal; }
    bool errIsTerminal() const { return m_console.errIsTerminal; }
    /*! The width of the terminal standard output goes to; 0 when it is
     *  not one, or its width is unknown. */
    int outColumns() const { return m_console.outIsTerminal ? m_console.outColumns : 0; }

    /*! A mistake on the command line, with a pointer to \a subcommand's help
     *  (the tool's when empty); returns 2. */
    int usageError(const QString &subcommand, const QString &message);
    /*! Any other error; returns 2. */
    int fail(const QString &message);
    /*! Writes \a bytes to standard output as they are, after what out() holds. */
    bool writeRaw(const QByteArray &bytes);
    /*! Reads standard input to its end as bytes; false, with \a error, when
     *  it cannot be read. */
    bool readRaw(QByteArray *bytes, QString *error);
    /*! A line from standard input, without echo on a terminal. */
    QString readSecretLine(const QString &prompt);

    /*! The store's address as given by -c, the environment or the default. */
    void setDatabasePath(const QString &path) { m_databasePath = path; }
    /*! Opens the store; \a mustExist refuses to create a missing file. */
    bool openStore(bool mustExist, StoreContents contents);
    skills::CredentialStore &store() { return m_store; }
    /*! The open store's address for people to read; never a password. */
    QString databaseText() const { return m_databaseText; }
    /*! Reads the endpoints from the environment. */
    bool openEndpoints();
    const EndpointOverrides &endpoints() const { return m_endpoints; }

    /*! The stored name \a name means: the exact one, else the only one that
     *  differs in letter case. When none matches, the error offers a few
     *  stored names close to it. */
    std::optional<QString> resolveClient(const QString &name);
    /*! resolveClient() among the names \a stored, for a command that reads
     *  the store without its clients. */
    std::optional<QString> resolveClient(const QString &name, const QStringList &stored);
    /*! The key of the stored \a client's set that \a service means: the
     *  exact key, else the only one that differs in letter case; fails when
     *  none does. */
    std::optional<QString> resolveSet(const QString &client, const QString &service);

private:
    /*! The error for a client name nothing matches. */
    static QString unknownClient(const QString &name, const QStringList &stored);

    Console m_console;
    QString m_databasePath;
    QString m_databaseText;
    skills::CredentialStore m_store;
    EndpointOverrides m_endpoints;
};

/*! \a text with every control and format character replaced by a visible
 *  stand-in, for names and messages shown on a console. */
QString plain(const QString &text);

} // namespace tallyforge

#endif
