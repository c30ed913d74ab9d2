#ifndef SETUPCONSOLE_CONSOLESETUP_H
#define SETUPCONSOLE_CONSOLESETUP_H

#include "skills/checks/checkresult.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/servicecredential.h"

#include <QCoreApplication>
#include <QMap>
#include <QString>

#include <optional>

class QTextStream;

namespace skills {
class CredentialStore;
}

/*! \brief The text-mode first-run dialogue: asks for one client's display name
 *  and, service by service, the credentials the operator types, asks the
 *  service whether it accepts the client ID and secret, then saves them into
 *  the credential store.
 *
 * Talks only through the three text streams it is given, so it runs the same on
 * a terminal and on piped input. Secrets are read without echo when the input
 * is a terminal and are never written to any stream.
 */
class ConsoleSetup
{
    Q_DECLARE_TR_FUNCTIONS(ConsoleSetup)

public:
    /*! \a terminalFd is the file descriptor behind \a input when it is a
     *  terminal (its echo is switched off for secrets), or -1 otherwise. */
    ConsoleSetup(skills::CredentialStore *store, QTextStream &input, QTextStream &output, QTextStream &errors,
                 int terminalFd = -1);

    /*! Opens \a databasePath in the store and runs the dialogue once.
     *  Returns the program's exit status. */
    int run(const QString &databasePath);

    /*! How long the check of one service may take (30 s unless changed). */
    void setRequestTimeout(int msec) { m_requestTimeoutMs = msec; }

    /*! Whether the output is a terminal, where a check shows its running
     *  time on its line. */
    void setProgressOnTerminal(bool terminal) { m_progressOnTerminal = terminal; }

private:
    /*! The sets the operator chose to save, and how many the service
     *  accepted or the operator declined on the way. */
    struct EnteredSets
    {
        QMap<QString, skills::ServiceCredential> sets;
        int accepted = 0;
        int declined = 0;
    };

    /*! Opens \a databasePath in the store and greets the operator; says why
     *  on the error stream when it cannot. */
    bool openStore(const QString &databasePath);
    /*! Asks whether to configure \a service for \a clientName and, if so,
     *  for its fields; checks them and notes the set in \a entered unless
     *  the operator declines. False when the input ends before a required
     *  value was given. */
    bool askForService(const QString &clientName, const skills::ServiceCatalog::Service &service, EnteredSets *entered);
    /*! Merges the \a entered sets into \a clientName's stored client and
     *  says what was saved. Returns the program's exit status. */
    int saveEntered(const QString &clientName, const EnteredSets &entered);
    /*! The answer with surrounding white space removed; for a required value the
     *  prompt repeats until the answer is not empty. No value when the input
     *  ends before a required value was given (an optional one is then empty). */
    std::optional<QString> promptForValue(const QString &prompt, bool optional, bool hidden = false);
    /*! Asks for the fields a setup takes, in turn; false when the input ends
     *  before a required one was given. */
    bool askForFields(skills::ServiceCredential *credential);
    /*! The Deputy install's address, asked until it is one a token may go
     *  to or empty (not known yet; also at the end of the input). */
    QString askForDeputyEndpoint();
    /*! One line from the input, or no value at its end. */
    std::optional<QString> readLine();
    bool askYesNo(const QString &question);
    int reportInputEnded();
    /*! The client's name, asked until one is given; a name that differs
     *  from stored clients' only in letter case or encoding (ClientTwins)
     *  asks whether one of them is meant. No value when the input ends
     *  before a name was settled. */
    std::optional<QString> askForClientName();
    /*! Says whether \a clientName is a new client or a stored one, and
     *  with which sets. */
    void describeClient(const QString &clientName);
    /*! Whether \a credential may replace a set of \a service stored for
     *  \a clientName; asks, naming the stored fields it loses, when there is one. */
    bool confirmReplacement(const QString &clientName, const skills::ServiceCatalog::Service &service,
                            const skills::ServiceCredential &credential);
    /*! Asks \a service's token endpoint about the ID and secret of
     *  \a clientName's set, waiting for the answer, and writes the line that
     *  says so. Ctrl+C (SIGINT) meanwhile stops the wait; the result is then
     *  "not checked". */
    skills::CheckResult checkAppCredentials(const QString &clientName, const skills::ServiceCatalog::Service &service,
                                            const skills::ServiceCredential &credential);

    skills::CredentialStore *m_store;
    QTextStream &m_input;
    QTextStream &m_output;
    QTextStream &m_errors;
    int m_terminalFd;
    int m_requestTimeoutMs = 0;
    bool m_progressOnTerminal = false;
    /*! Whether the last check was stopped with Ctrl+C. */
    bool m_checkStopped = false;
};

#endif
