/*
 * Runs the first-run setup dialogue over the three text streams it is given. run opens the store
 * and settles a client name. For each setup service it asks for the fields, checks the ID and
 * secret against the service and confirms any replacement of a stored set. It then merges all kept
 * sets into the store in one update; the entered sets reach the store only in saveEntered. The
 * helpers in the anonymous namespace switch echo off for hidden fields and turn Ctrl+C into a flag
 * during a check, and each puts the previous signal handling back when it goes out of scope.
 * m_checkStopped carries whether a check was interrupted from checkAppCredentials to
 * askForService.
 */
#include "setupconsole/consolesetup.h"

#include "skills/checks/appcredentialcheck.h"
#include "skills/net/serviceendpoints.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/clienttwins.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/store/storeaddress.h"
#include "skills/store/tokenownership.h"

#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QMap>
#include <QTextStream>
#include <QTimer>

#include <memory>

#include <csignal>
#include <termios.h>
#include <unistd.h>

namespace {

// Terminal state to put back if a signal ends the program while echo is off;
// otherwise the operator's shell would be left without echo.
int g_echoFd = -1;
struct termios g_echoSaved;

// EchoGuard installs this as the signal handler. It puts the saved terminal attributes back, then
// restores default handling and raises the same signal again, so the program still ends as that
// signal would have ended it.
extern "C" void restoreEchoAndReraise(int signalNumber)
{
    if (g_echoFd >= 0)
        tcsetattr(g_echoFd, TCSANOW, &g_echoSaved);
    std::signal(signalNumber, SIG_DFL);
    std::raise(signalNumber);
}

/*! Switches the terminal's echo off for its lifetime (no-op for fd -1). */
class EchoGuard
{
public:
    explicit EchoGuard(int fd)
    {
        // When fd is -1 or its attributes cannot be read, m_fd stays -1, so the destructor does
        // nothing and echo is left as it was.
        if (fd < 0 || tcgetattr(fd, &m_saved) != 0)
            return;
        // The saved state is made global before the handlers go in, and both happen before echo
        // goes off. A signal that arrives at any point after echo is switched off therefore
        // already finds what to restore.
        g_echoSaved = m_saved;
        g_echoFd = fd;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            m_previous[i] = std::signal(kSignals[i], restoreEchoAndReraise);
        struct termios silent = m_saved;
        // Only ECHO is cleared; line-by-line input stays on, so readLine still receives whole
        // lines.
        silent.c_lflag &= ~tcflag_t(ECHO);
        tcsetattr(fd, TCSANOW, &silent);
        m_fd = fd;
    }
    // Echo comes back before the handlers are restored, and g_echoFd is cleared so a later signal
    // does not touch this terminal.
    ~EchoGuard()
    {
        if (m_fd < 0)
            return;
        tcsetattr(m_fd, TCSANOW, &m_saved);
        g_echoFd = -1;
        for (std::size_t i = 0; i < std::size(kSignals); ++i)
            std::signal(kSignals[i], m_previous[i]);
    }
    EchoGuard(const EchoGuard &) = delete;
    EchoGuard &operator=(const EchoGuard &) = delete;

private:
    // Each entry's previous handler is kept at the same index in m_previous.
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
    int m_fd = -1;
    struct termios m_saved;
    void (*m_previous[std::size(kSignals)])(int) = {};
};

// Set by noteInterrupt and polled by the check's timer in checkAppCredentials. The handler itself
// only writes this flag and touches nothing of Qt.
volatile std::sig_atomic_t g_interrupted = 0;

extern "C" void noteInterrupt(int)
{
    g_interrupted = 1;
}

/*! Turns SIGINT into a flag for its lifetime, then puts the previous
 *  handling back. */
class InterruptCatcher
{
public:
    InterruptCatcher()
    {
        // Cleared so an earlier Ctrl+C does not stop the new check at once.
        g_interrupted = 0;
        struct sigaction action = {};
        action.sa_handler = noteInterrupt;
        sigemptyset(&action.sa_mask);
        // When installing fails, m_installed stays false and the destructor leaves SIGINT alone.
        m_installed = ::sigaction(SIGINT, &action, &m_previous) == 0;
    }
    ~InterruptCatcher()
    {
        if (m_installed)
            ::sigaction(SIGINT, &m_previous, nullptr);
        // Cleared again so code after the check sees no interrupt.
        g_interrupted = 0;
    }
    InterruptCatcher(const InterruptCatcher &) = delete;
    InterruptCatcher &operator=(const InterruptCatcher &) = delete;

private:
    struct sigaction m_previous = {};
    bool m_installed = false;
};

} // namespace

ConsoleSetup::ConsoleSetup(skills::CredentialStore *store, QTextStream &input, QTextStream &output, QTextStream &errors,
                           int terminalFd)
    : m_store(store)
    , m_input(input)
    , m_output(output)
    , m_errors(errors)
    , m_terminalFd(terminalFd)
{ }

// Exit status is 1 when the store cannot be opened or the input ends early, 0 when nothing is to
// be saved, and otherwise whatever saveEntered returns. The client name is settled first because
// every check and question names it.
int ConsoleSetup::run(const QString &databasePath)
{
    if (!openStore(databasePath))
        return 1;

    const std::optional<QString> clientName = askForClientName();
    if (!clientName)
        return reportInputEnded();
    describeClient(*clientName);

    EnteredSets entered;
    for (const skills::ServiceCatalog::Service &service : skills::ServiceCatalog::setupServices()) {
        if (!askForService(*clientName, service, &entered))
            return reportInputEnded();
    }

    if (entered.sets.isEmpty()) {
        // A declined count above zero means the operator entered sets but refused to keep them,
        // rather than saying no to every service.
        if (entered.declined > 0)
            m_output << tr("\nNo credentials were saved. Run the setup again when you are ready.") << Qt::endl;
        else
            m_output << tr("\nNo services were configured. Run the wizard again when you are ready.") << Qt::endl;
        return 0;
    }
    return saveEntered(*clientName, entered);
}

bool ConsoleSetup::openStore(const QString &databasePath)
{
    QString error;
    if (!m_store->loadFromFile(databasePath, &error)) {
        m_errors << tr("Unable to initialise credential database: %1").arg(error) << Qt::endl;
        return false;
    }

    m_output << tr("\nWelcome to the Tallyforge first-run setup.\n");
    m_output << tr("Credentials will be stored in %1")
                    .arg(QDir::toNativeSeparators(skills::StoreAddress::readable(m_store->databasePath())))
             << Qt::endl;
    return true;
}

bool ConsoleSetup::askForService(const QString &clientName, const skills::ServiceCatalog::Service &service,
                                 EnteredSets *entered)
{
    // A no, or the end of the input here, skips this service only; returning true lets the loop go
    // on with the next one.
    if (!askYesNo(tr("Configure %1 credentials? [y/N]: ").arg(service.setupName)))
        return true;

    skills::ServiceCredential credential;
    if (!askForFields(&credential))
        return false;
    // Only a Deputy set gets an endpoint asked for. In other sets the endpoint keeps its
    // default-constructed value.
    if (service.key == skills::ServiceCatalog::Deputy)
        credential.endpoint = askForDeputyEndpoint();

    // Only the ID and secret are tested: the entered refresh token is
    // never sent, since a rotating one would be spent by the test.
    const skills::CheckResult result = checkAppCredentials(clientName, service, credential);
    // NotChecked leads to the save-anyway question only when Ctrl+C ended the wait. A NotChecked
    // outcome for any other reason goes straight on to confirmReplacement.
    const bool stopped = result.outcome == skills::CheckResult::Outcome::NotChecked && m_checkStopped;
    if ((result.outcome == skills::CheckResult::Outcome::Failed || stopped)
        && !askYesNo(tr("  Save the %1 credentials anyway? [y/N]: ").arg(service.setupName))) {
        m_output << tr("  The %1 credentials will not be saved.").arg(service.setupName) << Qt::endl;
        ++entered->declined;
        return true;
    }
    if (!confirmReplacement(clientName, service, credential)) {
        m_output << tr("  The stored %1 set is kept.").arg(service.setupName) << Qt::endl;
        ++entered->declined;
        return true;
    }
    // Only Ok outcomes are counted. With three sets saved, one failed but kept anyway and one
    // stopped, the summary reads "3 service(s); 1 of them accepted".
    if (result.outcome == skills::CheckResult::Outcome::Ok)
        ++entered->accepted;
    entered->sets.insert(service.key, credential);
    return true;
}

int ConsoleSetup::saveEntered(const QString &clientName, const EnteredSets &entered)
{
    // Merged into the client's rows as they are in the file at this moment, in
    // one transaction: a set another program stored while this dialogue ran
    // (a connected "qbo" account, a refreshed token) is kept, and so are the
    // tokens of a set whose app stays the same.
    QString error;
    QStringList reconnect;
    // The bool and QString* parameters are unused. reconnect is cleared at the top of each call,
    // so it lists only what the last merge dropped.
    const auto merge = [&entered, &reconnect](skills::ClientProfile &stored, bool, QString *) {
        reconnect.clear();
        for (auto it = entered.sets.cbegin(); it != entered.sets.cend(); ++it) {
            const auto old = stored.services.constFind(it.key());
            // A service the client lacks is stored as entered. For a stored one,
            // TokenOwnership::writtenOver decides what is written, and a set whose connection it
            // drops is noted for the reconnect message.
            if (old == stored.services.cend()) {
                stored.services.insert(it.key(), it.value());
                continue;
            }
            const skills::ServiceCredential written = skills::TokenOwnership::writtenOver(*old, it.value());
            if (skills::TokenOwnership::dropsConnection(*old, written))
                reconnect.append(it.key());
            stored.services.insert(it.key(), written);
        }
        return true;
    };
    if (!m_store->updateClient(clientName, merge, &error)) {
        // Output is flushed first so the error line appears after everything already written to
        // the output stream.
        m_output.flush();
        m_errors << tr("Unable to save credentials: %1").arg(error) << Qt::endl;
        return 1;
    }
    m_output << tr("\nCredentials saved for %1 service(s); %2 of them accepted by the service. "
                   "You can now launch the diagnostic tools.")
                    .arg(entered.sets.size())
                    .arg(entered.accepted)
             << Qt::endl;
    for (const QString &key : std::as_const(reconnect))
        m_output << tr("%1 of %2 must be reconnected (sign in again): its client ID changed, and the tokens of the "
                       "old one were dropped.")
                        .arg(skills::ServiceCatalog::displayNameOf(key), clientName)
                 << Qt::endl;
    return 0;
}

std::optional<QString> ConsoleSetup::askForClientName()
{
    for (;;) {
        const std::optional<QString> typed = promptForValue(tr("\nEnter a client display name: "), false);
        if (!typed)
            return std::nullopt;
        // Another program may have stored the client since the start.
        QString error;
        // The error from checkForChanges is ignored; twins are then looked up in whatever client
        // list the store holds.
        m_store->checkForChanges(&error);
        const QStringList twins = skills::ClientTwins::of(*m_store, *typed);
        if (twins.isEmpty())
            return typed;
        QStringList quoted;
        for (const QString &twin : twins)
            quoted.append(tr("\"%1\"").arg(twin));
        m_output << (twins.size() == 1 ? tr("A client named %1 is stored; \"%2\" would be stored beside it as a "
                                            "client of its own.")
                                       : tr("Clients named %1 are stored; \"%2\" would be stored beside them as a "
                                            "client of its own."))
                        .arg(quoted.join(tr(", ")), *typed)
                 << Qt::endl;
        // Twins are offered one by one in order. The first yes returns that stored spelling
        // instead of the typed one.
        for (const QString &twin : twins) {
            if (askYesNo(tr("Did you mean \"%1\"? [y/N]: ").arg(twin)))
                return twin;
        }
        if (askYesNo(tr("Store \"%1\" as a new client? [y/N]: ").arg(*typed)))
            return typed;
        // Neither: the name is asked again.
    }
}

void ConsoleSetup::describeClient(const QString &clientName)
{
    // Exact, case-sensitive lookup, matching the spelling chosen in askForClientName.
    const skills::ClientProfile *stored = m_store->findClient(clientName, Qt::CaseSensitive);
    if (!stored) {
        m_output << tr("New client: %1.").arg(clientName) << Qt::endl;
        return;
    }
    QStringList services;
    for (auto it = stored->services.cbegin(); it != stored->services.cend(); ++it)
        services.append(skills::ServiceCatalog::displayNameOf(it.key()));
    m_output << tr("Stored client: %1, with %2.").arg(clientName, services.join(tr(", "))) << Qt::endl;
}

bool ConsoleSetup::confirmReplacement(const QString &clientName, const skills::ServiceCatalog::Service &service,
                                      const skills::ServiceCredential &credential)
{
    // Matched exactly, as the write matches it. Read now, not at the start:
    // another program may have stored the set while this dialogue ran.
    QString error;
    m_store->checkForChanges(&error);
    std::optional<skills::ServiceCredential> stored;
    // Names are compared exactly, as the write compares them. If several clients match, the last
    // one's set is used, and with no match the replacement needs no question.
    for (const skills::ClientProfile &client : m_store->clients()) {
        if (client.name == clientName && client.services.contains(service.key))
            stored = client.services.value(service.key);
    }
    if (!stored)
        return true;
    const skills::ServiceCredential written = skills::TokenOwnership::writtenOver(*stored, credential);
    // Lost fields are measured against what would actually be written, so tokens that
    // TokenOwnership keeps are not listed as lost.
    const QStringList lost = skills::CredentialFields::lostFields(*stored, written);
    if (lost.isEmpty())
        m_output << tr("  %1 already holds this %2 set.").arg(clientName, service.setupName) << Qt::endl;
    else
        m_output << tr("  %1 has a stored %2 set; replacing it loses or changes these stored fields: %3.")
                        .arg(clientName, service.setupName, lost.join(tr(", ")))
                 << Qt::endl;
    if (skills::TokenOwnership::dropsConnection(*stored, written))
        m_output << tr("  The client ID changed: the stored tokens belong to the old one and are dropped, and the "
                       "set will have to be reconnected.")
                 << Qt::endl;
    return askYesNo(tr("  Replace the stored set? [y/N]: "));
}

skills::CheckResult ConsoleSetup::checkAppCredentials(const QString &clientName,
                                                      const skills::ServiceCatalog::Service &service,
                                                      const skills::ServiceCredential &credential)
{
    const QString line = tr("  Checking the %1 client ID and secret for %2 ... ").arg(service.setupName, clientName);
    m_output << line << Qt::flush;
    // Reset so a Ctrl+C from an earlier check is not carried into this one.
    m_checkStopped = false;

    std::optional<skills::CheckResult> outcome;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 shownSeconds = -1;
    QTimer tick;
    // A 100 ms timer polls the interrupt flag. It also redraws the running time once per whole
    // second, from the first second on. At 2.35 s, seconds is 2, and the line is redrawn only if 2
    // differs from shownSeconds.
    tick.setInterval(100);
    QObject::connect(&tick, &QTimer::timeout, &loop, [&] {
        if (g_interrupted) {
            m_checkStopped = true;
            loop.quit();
            return;
        }
        const qint64 seconds = clock.elapsed() / 1000;
        if (m_progressOnTerminal && seconds != shownSeconds && seconds > 0) {
            shownSeconds = seconds;
            // The carriage return and the escape sequence for erasing to the end of the line
            // rewrite the same terminal line in place.
            m_output << "\r\x1b[K" << line << tr("%1 s (Ctrl+C stops the check)").arg(seconds) << Qt::flush;
        }
    });
    {
        // Ctrl+C stops the wait, not the program: nothing is saved before
        // the end anyway, and the question that follows still counts.
        const InterruptCatcher catcher;
        auto check = std::make_unique<skills::AppCredentialCheck>();
        if (m_requestTimeoutMs > 0)
            check->setRequestTimeout(m_requestTimeoutMs);
        QObject::connect(check.get(), &skills::AppCredentialCheck::finished, &loop,
                         [&](const QString &, const skills::CheckResult &result) {
                             outcome = result;
                             loop.quit();
                         });
        check->start(service.key, credential.clientId, credential.clientSecret);
        // The check's own deadline ends the wait; it answers when nothing is sent.
        if (!outcome) {
            tick.start();
            loop.exec();
            tick.stop();
        }
        // Destroyed here, so an answer that comes late is not waited for.
    }
    // Removes the running time and writes the plain line again, so the result follows it.
    if (m_progressOnTerminal && shownSeconds > 0)
        m_output << "\r\x1b[K" << line;
    skills::CheckResult result = outcome.value_or(skills::CheckResult());
    // Without an outcome the result is a default-constructed CheckResult whose message says the
    // wait was stopped. For example, a stop after 4.8 s reads "after 4 s".
    if (m_checkStopped && !outcome)
        result.message = tr("stopped with Ctrl+C after %1 s; nothing was learned").arg(clock.elapsed() / 1000);
    // Stays true only when Ctrl+C ended the wait before any answer; an answer that arrived in the
    // same round counts as a finished check.
    m_checkStopped = m_checkStopped && !outcome;
    m_output << tr("%1: %2").arg(skills::CheckResult::outcomeName(result.outcome), result.message) << Qt::endl;
    return result;
}

std::optional<QString> ConsoleSetup::promptForValue(const QString &prompt, bool optional, bool hidden)
{
    // Echo is switched off only for hidden fields read from a terminal. Piped input is read as it
    // is.
    const bool silent = hidden && m_terminalFd >= 0;
    for (;;) {
        std::optional<QString> line;
        {
            // Echo goes off before the prompt appears, so an operator who types
            // at once never sees the secret on the screen.
            EchoGuard echoOff(silent ? m_terminalFd : -1);
            m_output << prompt << Qt::flush;
            line = readLine();
        }
        if (silent)
            m_output << Qt::endl; // the operator's Enter was not echoed either
        if (!line)
            return optional ? std::optional<QString>(QString()) : std::nullopt;
        const QString value = line->trimmed();
        if (optional || !value.isEmpty())
            return value;
        m_output << tr("This field is required. Please try again.") << Qt::endl;
    }
}

bool ConsoleSetup::askForFields(skills::ServiceCredential *credential)
{
    using skills::ServiceCredential;
    // The table's order is the order of the questions. The member pointers let one loop fill each
    // field through CredentialFields labels.
    const struct
    {
        skills::CredentialFields::Member member;
        const char *question; // %1 is the field's label
        bool optional;
        bool hidden;
    } questions[] = {
        {&ServiceCredential::clientId, QT_TR_NOOP("  %1: "), false, false},
        {&ServiceCredential::clientSecret, QT_TR_NOOP("  %1: "), false, true},
        {&ServiceCredential::refreshToken, QT_TR_NOOP("  %1 (optional): "), true, true},
        {&ServiceCredential::region, QT_TR_NOOP("  %1 (optional): "), true, false},
        {&ServiceCredential::environment, QT_TR_NOOP("  %1 (production/sandbox/etc.): "), true, false},
    };
    for (const auto &question : questions) {
        const QString label = skills::CredentialFields::label(question.member, skills::CredentialFields::View::Setup);
        const std::optional<QString> answer =
            promptForValue(tr(question.question).arg(label), question.optional, question.hidden);
        if (!answer)
            return false;
        credential->*question.member = *answer;
    }
    return true;
}

QString ConsoleSetup::askForDeputyEndpoint()
{
    // Deputy is asked at the client's own install; rosterprobe sends a token
    // only where this same rule allows, so nothing else is stored.
    for (;;) {
        const QString typed =
            promptForValue(tr("  Deputy endpoint (https://<install>.deputy.com; empty if not known yet): "), true)
                .value_or(QString());
        // An empty completion covers both an empty answer and the end of the input; either is
        // taken as an endpoint not known yet.
        const QString endpoint = skills::ServiceEndpoints::completedDeputyEndpoint(typed);
        if (endpoint.isEmpty())
            return endpoint;
        // An empty problem text means the endpoint is acceptable. When completion altered what was
        // typed, the operator is shown the form that will be stored.
        if (skills::ServiceEndpoints::deputyEndpointProblem(endpoint).isEmpty()) {
            if (endpoint != typed)
                m_output << tr("  Taken as %1.").arg(endpoint) << Qt::endl;
            return endpoint;
        }
        m_output
            << tr("  %1 is not an https address under deputy.com (for example https://acme.au.deputy.com).").arg(typed)
            << Qt::endl;
    }
}

std::optional<QString> ConsoleSetup::readLine()
{
    QString line;
    if (!m_input.readLineInto(&line))
        return std::nullopt;
    return line;
}

bool ConsoleSetup::askYesNo(const QString &question)
{
    m_output << Qt::endl << question << Qt::flush;
    // The end of the input reads as an empty line, which means no.
    const QString answer = readLine().value_or(QString()).trimmed().toLower();
    // Only y or yes, after trimming and lower-casing, count as yes; every other answer means no.
    return answer == QLatin1String("y") || answer == QLatin1String("yes");
}

int ConsoleSetup::reportInputEnded()
{
    m_output << Qt::endl;
    // Emptying the output line first keeps the error from running on after a prompt that was left
    // unanswered.
    m_errors << tr("Input ended before a required value was entered.") << Qt::endl;
    return 1;
}
