#ifndef SKILLS_FOLDERFILEWRITER_H
#define SKILLS_FOLDERFILEWRITER_H

#include <QByteArray>
#include <QCoreApplication>
#include <QString>

namespace skills {

/*! \brief Replaces one file inside one folder, never writing through a link.
 *
 * Checking a path for links and then writing to it by name leaves a moment in
 * which another process can put a link there. So the folder is opened once and
 * everything after happens relative to that handle: the new text goes into a
 * temporary file created there exclusively and without following links, and
 * is then renamed over the name, which replaces a link rather than its target.
 */
class FolderFileWriter
{
    Q_DECLARE_TR_FUNCTIONS(skills::FolderFileWriter)

public:
    /*! Writes \a bytes as \a fileName (a plain name, no slash) in \a folder. An
     *  existing file keeps its permission bits. When the folder lets no new
     *  file be created but the file itself is writable, it is overwritten in
     *  place, still without following a link. */
    static bool write(const QString &folder, const QString &fileName, const QByteArray &bytes, QString *error);
};

} // namespace skills

#endif
