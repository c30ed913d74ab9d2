#ifndef SKILLS_SQLITEFILE_H
#define SKILLS_SQLITEFILE_H

#include <QString>

#include <sys/types.h>

namespace skills {

/*! \brief A SQLite database file and its folder as the file system has
 *  them: who may open them, and the mode the file's header says.
 *
 * A folder set up for a team (group-writable with the setgid bit, as the
 * package's config/ is) shares its database with the group: files and
 * folders made there must stay group read/write, or the next program to
 * recreate the database (after a restore, say) locks the other operators
 * out. Anywhere else the database holds one person's secrets and stays
 * owner-only.
 */
class SqliteFile
{
public:
    /*! Whether the file's header says write-ahead log (read and write
     *  format versions 2); false for a file that cannot be read. */
    static bool isInWalMode(const QString &path);
    /*! Whether \a path is a folder set up for a team. */
    static bool isTeamDirectory(const QString &path);
    /*! Whether anyone but the owner may open the file. */
    static bool isSharedFile(const QString &path);
    /*! Sets the mode of \a path; after creation as well, since the process's
     *  umask would otherwise strip the group bits a team folder needs. */
    static void setMode(const QString &path, mode_t mode);
    /*! Creates \a directory and its missing parents, owner-only unless the
     *  nearest existing ancestor is a team folder. Folders that already
     *  exist keep their mode. Another program may create the same folder at
     *  the same moment, which is not a failure. */
    static bool makeDirectoryFor(const QString &directory);
};

} // namespace skills

#endif
