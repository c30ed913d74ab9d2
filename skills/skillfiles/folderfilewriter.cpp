/*
 * Writes a byte array to one file inside a folder, working relative to a descriptor opened on that
 * folder so every later step acts in the same directory. The usual path writes a uniquely named
 * hidden temporary file, copies the old file's permission bits onto it, syncs it and renames it
 * over the target, so the name holds either the old content or the new. When the folder refuses
 * new files, an existing target is truncated and rewritten in place instead. Descriptor closes
 * whatever it still holds on every return, and failures come back as text in error.
 */
#include "skills/skillfiles/folderfilewriter.h"

#include <QFile>
#include <QUuid>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace skills {

namespace {

// Owns one POSIX descriptor and closes it when destroyed or reset; -1 means none.
class Descriptor
{
public:
    explicit Descriptor(int fd = -1)
        : m_fd(fd)
    { }
    ~Descriptor() { reset(); }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    int get() const { return m_fd; }
    bool valid() const { return m_fd >= 0; }
    // Hands the descriptor out without closing it, so the caller can close it and check the
    // result.
    int release()
    {
        const int fd = m_fd;
        m_fd = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = fd;
    }

private:
    int m_fd;
};

QString systemError(int code)
{
    return QString::fromLocal8Bit(std::strerror(code));
}

bool writeAll(int fd, const QByteArray &bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        // write() may take fewer bytes than asked; the loop resumes after the part written and
        // retries on EINTR.
        const ssize_t written = ::write(fd, data, size_t(left));
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += written;
        left -= written;
    }
    return true;
}

} // namespace

bool FolderFileWriter::write(const QString &folder, const QString &fileName, const QByteArray &bytes, QString *error)
{
    const auto fail = [error](const QString &message) {
        if (error)
            *error = message;
        return false;
    };
    // Refuses names that are empty, would reach another folder or name the folder itself.
    if (fileName.isEmpty() || fileName.contains(QLatin1Char('/')) || fileName == QLatin1String(".")
        || fileName == QLatin1String(".."))
        return fail(tr("not a file name: %1").arg(fileName));

    // O_NOFOLLOW refuses a folder path whose last component is a symlink.
    const Descriptor directory(
        ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!directory.valid())
        return fail(systemError(errno));
    const QByteArray name = QFile::encodeName(fileName);

    struct stat existing;
    // With AT_SYMLINK_NOFOLLOW a symlink at the name is seen as a link, not its target, and
    // refused below.
    const bool exists = ::fstatat(directory.get(), name.constData(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && !S_ISREG(existing.st_mode))
        return fail(tr("it is not a regular file"));

    // Example: for "notes.md" the temporary is ".notes.md." plus 12 characters of a fresh UUID and
    // ".tmp"; O_EXCL below fails rather than reuse an existing file.
    const QByteArray temporary =
        QByteArray(".") + name + '.' + QUuid::createUuid().toString(QUuid::Id128).left(12).toLatin1() + ".tmp";
    Descriptor file(
        ::openat(directory.get(), temporary.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file.valid()) {
        // Saved because the fallback open overwrites errno.
        const int creationError = errno;
        if (creationError != EACCES && creationError != EPERM && creationError != EROFS)
            return fail(systemError(creationError));
        // The folder is closed to new files; a writable file is still
        // replaced in place, as an editor would.
        file.reset(::openat(directory.get(), name.constData(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC));
        if (!file.valid())
            return fail(systemError(exists ? errno : creationError));
        if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0)
            return fail(systemError(errno));
        return true;
    }

    // After the temporary exists, every failure closes and removes it, leaving the target
    // untouched.
    const auto discard = [&](int code) {
        file.reset();
        ::unlinkat(directory.get(), temporary.constData(), 0);
        return fail(systemError(code));
    };
    // Keeps the old file's mode bits; a new file gets 0666 less the umask.
    if (exists && ::fchmod(file.get(), existing.st_mode & 07777) != 0)
        return discard(errno);
    if (!writeAll(file.get(), bytes) || ::fsync(file.get()) != 0)
        return discard(errno);
    // Released first so Descriptor does not close it again; a failed close counts as a failed
    // write.
    if (::close(file.release()) != 0)
        return discard(errno);
    // Rename within one directory replaces the target in a single step.
    if (::renameat(directory.get(), temporary.constData(), directory.get(), name.constData()) != 0)
        return discard(errno);
    return true;
}

} // namespace skills
