/*
 * Reads a SQLite file's header and the file system's mode bits to tell whether the file is in
 * write-ahead-log mode, whether its folder is set up for a team, and whether anyone but the owner
 * may open it. It also creates a missing folder chain with owner-only or team modes.
 */
#include "skills/store/sqlitefile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <sys/stat.h>

namespace skills {

bool SqliteFile::isInWalMode(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    // In the SQLite file header, offsets 18 and 19 hold the write and read format versions, and 2
    // in both means write-ahead log; a file shorter than 20 bytes counts as not in that mode.
    const QByteArray header = file.read(20);
    return header.size() == 20 && header.at(18) == 2 && header.at(19) == 2;
}

bool SqliteFile::isTeamDirectory(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return S_ISDIR(info.st_mode) && (info.st_mode & S_ISGID) && (info.st_mode & S_IWGRP);
}

bool SqliteFile::isSharedFile(const QString &path)
{
    struct stat info;
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return false;
    return (info.st_mode & (S_IRWXG | S_IRWXO)) != 0;
}

void SqliteFile::setMode(const QString &path, mode_t mode)
{
    ::chmod(QFile::encodeName(path).constData(), mode);
}

bool SqliteFile::makeDirectoryFor(const QString &directory)
{
    QStringList missing;
    QString path = QDir::cleanPath(QDir(directory).absolutePath());
    // Walks up to the nearest existing ancestor and collects the missing folders outermost first:
    // for /a/b/c where only /a exists, missing becomes [/a/b, /a/b/c]. At the root the parent
    // equals the path and the loop stops.
    while (!QFileInfo::exists(path)) {
        missing.prepend(path);
        const QString parent = QFileInfo(path).path();
        if (parent == path)
            break;
        path = parent;
    }
    const bool team = isTeamDirectory(path);
    for (const QString &create : std::as_const(missing)) {
        if (!QDir().mkdir(create, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
            // A failed mkdir whose folder now exists means another program made it at the same
            // moment; that folder keeps its mode.
            if (!QFileInfo(create).isDir())
                return false;
            continue;
        }
        if (team)
            setMode(create, S_ISGID | S_IRWXU | S_IRWXG);
    }
    return QFileInfo(directory).isDir();
}

} // namespace skills
