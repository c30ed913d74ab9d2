#include "tallyforge/commandcontext.h"

#include "skills/storeaddress.h"
#include "tallyforge/echooff.h"

#include <QFileInfo>
#include <QStringList>

#include <cstdio>

using skills::ClientProfile;

namespace tallyforge {

CommandContext::CommandContext(const Console &console)
    : m_console(console)
{
}

int CommandContext::usageError(const QString &subcommand, const QString &message)
{
    m_console.err << "tallyforge: " << message << '\n';
    m_console.err << tr("Try \"tallyforge %1--help\".").arg(subcommand.isEmpty() ? QString() : subcommand + QLatin1Char(' '))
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
    m_console.out.flush();
    std::fflush(stdout);
    return std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout) == size_t(bytes.size())
        && std::fflush(stdout) == 0;
}

QString CommandContext::readSecretLine(const QString &prompt)
{
    if (inputIsTerminal()) {
        m_console.err << prompt;
        m_console.err.flush();
    }
    QString line;
    {
        EchoOff silent(m_console.inFd);
        line = m_console.in.readLine();
    }
    if (inputIsTerminal())
        m_console.err << '\n'; // the Enter was not echoed either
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
    if (mustExist && address.kind == skills::StoreAddress::Kind::File && !QFileInfo::exists(m_databasePath)) {
        fail(tr("No credential database at %1").arg(m_databasePath));
        return false;
    }
    QString error;
    const bool opened = contents == StoreContents::Clients ? m_store.loadFromFile(m_databasePath, &error)
                                                           : m_store.openWithoutClients(m_databasePath, &error);
    if (!opened) {
        fail(error);
        return false;
    }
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
    if (const ClientProfile *exact = m_store.findClient(name, Qt::CaseSensitive))
        return exact->name;
    QStringList matches;
    for (const ClientProfile &client : m_store.clients()) {
        if (client.name.compare(name, Qt::CaseInsensitive) == 0)
            matches << client.name;
    }
    if (matches.size() == 1)
        return matches.first();
    if (matches.isEmpty())
        fail(tr("No client named %1").arg(name));
    else
        fail(tr("%1 names several clients (%2); give the name exactly as stored")
                 .arg(name, matches.join(QStringLiteral(", "))));
    return std::nullopt;
}

bool CommandContext::requireSet(const QString &client, const QString &service)
{
    const ClientProfile *stored = m_store.findClient(client, Qt::CaseSensitive);
    if (stored && stored->services.contains(service))
        return true;
    fail(tr("%1 has no %2 set").arg(client, service));
    return false;
}

// Names and messages come from the shared database and from outside services:
// on a terminal a control character in them could move the cursor or retitle
// the window, so each is shown as a visible stand-in.
QString plain(const QString &text)
{
    QString shown = text;
    for (QChar &c : shown) {
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            c = QChar(0xfffd);
    }
    return shown;
}

} // namespace tallyforge
