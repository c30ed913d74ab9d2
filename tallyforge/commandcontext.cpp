/*
 * Carries the context every subcommand shares. Errors go to stderr prefixed "tallyforge:" and
 * yield status 2. Raw bytes go through injected devices when set, else through the process's
 * stdin/stdout. Secrets are read with echo off, and the store and endpoints are opened with their
 * failures reported. A client or set resolves to an exact name or a single case-insensitive match;
 * otherwise the failure lists ambiguities or suggests near names found by folded containment and a
 * bounded edit distance.
 */
#include "tallyforge/commandcontext.h"

#include "skills/common/namecollation.h"
#include "skills/store/storeaddress.h"
#include "tallyforge/echooff.h"
#include "tallyforge/terminaltext.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <algorithm>
#include <cstdlib>
#include <cstdio>

using skills::ClientProfile;

namespace tallyforge {

namespace {

// At most five names are suggested, each at most two edits from what was typed.
constexpr int MostSuggestions = 5;
constexpr int FarthestSuggestion = 2;

// Levenshtein distance, given up once it must exceed \a limit: with
// thousands of clients most names are far from what was typed.
int editDistance(const QString &a, const QString &b, int limit)
{
    // The length difference is a lower bound on the distance: "ab" against "abcdef" differs by 4 >
    // 2 and returns 3 at once.
    if (std::abs(a.size() - b.size()) > limit)
        return limit + 1;
    // Only two rows of the table are kept. The first row is the cost of building each prefix of b
    // from nothing.
    QList<int> previous(b.size() + 1);
    QList<int> current(b.size() + 1);
    for (qsizetype j = 0; j <= b.size(); ++j)
        previous[j] = int(j);
    for (qsizetype i = 1; i <= a.size(); ++i) {
        current[0] = int(i);
        int rowBest = current[0];
        for (qsizetype j = 1; j <= b.size(); ++j) {
            const int substitution = previous[j - 1] + (a.at(i - 1) == b.at(j - 1) ? 0 : 1);
            current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitution});
            rowBest = std::min(rowBest, current[j]);
        }
        // A later row never falls below this row's smallest cell, so once all of them exceed the
        // limit the final distance must too. For example, "smith" against "smyth" stays at 1 and
        // finishes.
        if (rowBest > limit)
            return limit + 1;
        std::swap(previous, current);
    }
    // After the last swap, previous holds the finished row.
    return previous[b.size()];
}

} // namespace

CommandContext::CommandContext(const Console &console)
    : m_console(console)
{ }

int CommandContext::usageError(const QString &subcommand, const QString &message)
{
    m_console.err << "tallyforge: " << message << '\n';
    // With "clients" this reads Try "tallyforge clients --help".; with an empty subcommand, Try
    // "tallyforge --help".
    m_console.err
        << tr("Try \"tallyforge %1--help\".").arg(subcommand.isEmpty() ? QString() : subcommand + QLatin1Char(' '))
        << '\n';
    return 2;
}

int CommandContext::fail(const QString &message)
{
    m_console.err << "tallyforge: " << plain(message) << '\n';
    return 2;
}

bool CommandContext::writeRaw(const QByteArray &bytes)
{
    // The text stream is flushed first so the bytes land after what out() already holds.
    m_console.out.flush();
    if (m_console.rawOut)
        return m_console.rawOut->write(bytes) == bytes.size();
    std::fflush(stdout);
    // Success needs every byte written and the flush to succeed.
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size())
        && std::fflush(stdout) == 0;
}

bool CommandContext::readRaw(QByteArray *bytes, QString *error)
{
    // An injected device is read whole and counts as success.
    if (m_console.rawIn) {
        *bytes = m_console.rawIn->readAll();
        return true;
    }
    QFile input;
    if (!input.open(stdin, QIODevice::ReadOnly)) {
        if (error)
            *error = input.errorString();
        return false;
    }
    *bytes = input.readAll();
    return true;
}

QString CommandContext::readSecretLine(const QString &prompt)
{
    // The prompt goes to stderr and only on a terminal, so piped output and input stay free of it.
    if (inputIsTerminal()) {
        m_console.err << prompt;
        m_console.err.flush();
    }
    QString line;
    {
        // EchoOff covers just this block, so echo is back before the newline below is written.
        EchoOff silent(m_console.inFd);
        line = m_console.in.readLine();
    }
    if (inputIsTerminal())
        m_console.err << '\n'; // the Enter was not echoed either
    // trimmed() also drops a trailing carriage return or stray spaces.
    return line.trimmed();
}

bool CommandContext::openStore(bool mustExist, StoreContents contents)
{
    // A file that is not there would be created empty by opening it; a
    // server's database exists or the connection says so.
    skills::StoreAddress address;
    QString addressError;
    if (!skills::StoreAddress::parse(m_databasePath, &address, &addressError)) {
        fail(addressError);
        return false;
    }
    // Only a file address is checked for existence, because opening a missing file would create it
    // empty.
    if (mustExist && address.kind == skills::StoreAddress::Kind::File && !QFileInfo::exists(m_databasePath)) {
        fail(tr("No credential database at %1; setupconsole, setupwizard or \"tallyforge import\" creates one")
                 .arg(m_databasePath));
        return false;
    }
    QString error;
    // Summaries opens the database without reading any client.
    const bool opened = contents == StoreContents::Clients ? m_store.loadFromFile(m_databasePath, &error)
                                                           : m_store.openWithoutClients(m_databasePath, &error);
    if (!opened) {
        fail(error);
        return false;
    }
    // Set only on success, so a failed open leaves the earlier text in place.
    m_databaseText = address.displayText();
    return true;
}

bool CommandContext::openEndpoints()
{
    QString error;
    if (!EndpointOverrides::fromEnvironment(&m_endpoints, &error)) {
        fail(error);
        return false;
    }
    return true;
}

std::optional<QString> CommandContext::resolveClient(const QString &name)
{
    // A name typed as stored is found without a walk through every client:
    // a timer's run may name a thousand of them.
    if (const ClientProfile *exact = m_store.findClient(name, Qt::CaseSensitive))
        return exact->name;
    QStringList stored;
    for (const ClientProfile &client : m_store.clients())
        stored << client.name;
    return resolveClient(name, stored);
}

std::optional<QString> CommandContext::resolveClient(const QString &name, const QStringList &stored)
{
    if (stored.contains(name))
        return name;
    QStringList matches;
    for (const QString &candidate : stored) {
        // Case-insensitive fallback: "Acme" and "ACME" both stored and "acme" typed gives two
        // matches, reported as ambiguous.
        if (candidate.compare(name, Qt::CaseInsensitive) == 0)
            matches << candidate;
    }
    if (matches.size() == 1)
        return matches.first();
    if (matches.isEmpty())
        fail(unknownClient(name, stored));
    else
        fail(tr("%1 names several clients (%2); give the name exactly as stored")
                 .arg(name, matches.join(QStringLiteral(", "))));
    return std::nullopt;
}

QString CommandContext::unknownClient(const QString &name, const QStringList &stored)
{
    // Names that hold what was typed come first, then the near misses; each
    // group in the order the lists show names.
    const QString typed = skills::NameCollation::folded(name);
    struct Candidate
    {
        int rank;
        QString name;
    };
    QList<Candidate> candidates;
    for (const QString &candidate : stored) {
        const QString bare = skills::NameCollation::folded(candidate);
        // An empty folded input would be contained in every name, so it is left out of the
        // containment rank.
        if (!typed.isEmpty() && bare.contains(typed)) {
            candidates.append({0, candidate});
            continue;
        }
        // Names that hold what was typed take rank 0; others take their distance, 1 or 2, or are
        // dropped.
        const int distance = editDistance(typed, bare, FarthestSuggestion);
        if (distance <= FarthestSuggestion)
            candidates.append({distance, candidate});
    }
    if (candidates.isEmpty())
        return tr("No client named %1.").arg(name);
    const QCollator collator = skills::NameCollation::collator();
    // Rank first, then collation order, so containment hits always precede near misses.
    std::stable_sort(candidates.begin(), candidates.end(), [&](const Candidate &a, const Candidate &b) {
        return a.rank != b.rank ? a.rank < b.rank : collator.compare(a.name, b.name) < 0;
    });
    QStringList names;
    for (qsizetype i = 0; i < candidates.size() && i < MostSuggestions; ++i)
        names << candidates.at(i).name;
    return tr("No client named %1. Did you mean: %2?").arg(name, names.join(QStringLiteral(", ")));
}

std::optional<QString> CommandContext::resolveSet(const QString &client, const QString &service)
{
    // \a client is an already-resolved stored name, so a failed exact lookup means the client has
    // gone from the store since it was resolved.
    const ClientProfile *stored = m_store.findClient(client, Qt::CaseSensitive);
    if (!stored) {
        fail(tr("%1 was removed meanwhile").arg(client));
        return std::nullopt;
    }
    if (stored->services.contains(service))
        return service;
    QStringList matches;
    // Same rule as for clients: a single case-insensitive key is accepted, and several are
    // reported as ambiguous.
    for (auto it = stored->services.cbegin(); it != stored->services.cend(); ++it) {
        if (it.key().compare(service, Qt::CaseInsensitive) == 0)
            matches << it.key();
    }
    if (matches.size() == 1)
        return matches.first();
    if (matches.isEmpty())
        fail(tr("%1 has no %2 set").arg(client, service));
    else
        fail(tr("%1 names several sets of %2 (%3); give the service exactly as stored")
                 .arg(service, client, matches.join(QStringLiteral(", "))));
    return std::nullopt;
}

// Names and messages come from the shared database and from outside services:
// on a terminal a control character in them could move the cursor or retitle
// the window, so each is shown as a visible stand-in.
QString plain(const QString &text)
{
    // Every console message passed to fail() goes through this.
    return TerminalText::plain(text);
}

} // namespace tallyforge
