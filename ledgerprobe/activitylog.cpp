#include "ledgerprobe/activitylog.h"

#include "skills/common/expirytime.h"
#include "skills/net/secretmask.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTextCursor>
#include <QTextEdit>

#include <optional>

namespace {

// The log names clients and realms and holds the broker's answers: only its
// owner may read it, whatever the umask.
constexpr QFileDevice::Permissions kLogFolderPermissions =
    QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner;
constexpr QFileDevice::Permissions kLogFilePermissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr QFileDevice::Permissions kAllModeBits = QFileDevice::ReadOwner | QFileDevice::WriteOwner
    | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup | QFileDevice::ExeGroup
    | QFileDevice::ReadOther | QFileDevice::WriteOther | QFileDevice::ExeOther;

// Sets exactly \a wanted, leaving a path alone that already has it.
void restrictTo(const QString &path, QFileDevice::Permissions wanted)
{
    if ((QFile::permissions(path) & kAllModeBits) != wanted)
        QFile::setPermissions(path, wanted);
}

// The folder the log lives in, created owner-only (parents as mkpath makes
// them); an existing one is narrowed to its owner as well.
bool prepareLogFolder(const QString &folder)
{
    if (!QFileInfo::exists(folder)) {
        QDir().mkpath(QFileInfo(folder).absolutePath());
        QDir().mkdir(folder, kLogFolderPermissions);
        // Another program may have made it meanwhile; either way it must be there now.
        if (!QFileInfo(folder).isDir())
            return false;
    }
    restrictTo(folder, kLogFolderPermissions);
    return true;
}

} // namespace

ActivityLog::ActivityLog(QTextEdit *view, skills::CredentialStore *store, QObject *parent)
    : QObject(parent)
    , m_view(view)
    , m_store(store)
{ }

bool ActivityLog::openFile()
{
    const QString dataLocation = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    if (dataLocation.isEmpty() || !prepareLogFolder(dataLocation))
        return false;
    m_filePath = dataLocation + QStringLiteral("/quickbooks_oauth.log");
    // A log left by an earlier run may have been made readable to others.
    if (QFile::exists(m_filePath))
        restrictTo(m_filePath, kLogFilePermissions);
    return true;
}

void ActivityLog::append(const QString &message)
{
    // One entry is one line: a reason quoted from a service or a name from the
    // shared database may hold line breaks, which would otherwise pass for
    // entries of their own.
    static const QRegularExpression breaks(QStringLiteral("[\\x{0}-\\x{1f}\\x{7f}\\x{2028}\\x{2029}]+"));
    QString flat = message;
    flat.replace(breaks, QStringLiteral(" "));
    const QString stamp = skills::localTimeText(QDateTime::currentDateTime());
    const QString line = QStringLiteral("[%1] %2").arg(stamp, flat);

    // Inserted as plain text: broker and network messages must not be read as markup.
    QTextCursor cursor(m_view->document());
    cursor.movePosition(QTextCursor::End);
    if (!m_view->document()->isEmpty())
        cursor.insertBlock();
    cursor.insertText(line);
    m_view->moveCursor(QTextCursor::End);
    m_view->ensureCursorVisible();

    if (m_filePath.isEmpty())
        return;
    QFile file(m_filePath);
    // A new file is created owner-only; the umask can only narrow that, and
    // then the mode is set to exactly owner read and write.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Text, kLogFilePermissions))
        return;
    restrictTo(m_filePath, kLogFilePermissions);
    file.write((line + QLatin1Char('\n')).toUtf8());
}

QString ActivityLog::masked(const QString &clientName, const QString &text) const
{
    QStringList secrets{m_store->getAPIKey(nullptr)};
    if (!clientName.isEmpty()) {
        if (const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(clientName)) {
            for (const skills::ServiceCredential &set : profile->services)
                secrets << skills::CredentialFields::secretValues(set);
        }
    }
    return skills::maskSecrets(text, secrets);
}

QString ActivityLog::expiryText(const QString &stored)
{
    if (stored.isEmpty())
        return tr("not stored");
    const QDateTime when = skills::parseExpiry(stored);
    if (!when.isValid())
        return tr("unknown (stored: %1; could not be read as a time)").arg(stored);
    return tr("%1 (stored: %2)").arg(skills::localTimeText(when), stored);
}
