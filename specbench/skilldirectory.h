#ifndef SPECBENCH_SKILLDIRECTORY_H
#define SPECBENCH_SKILLDIRECTORY_H

#include <QString>

namespace skills {
class SkillRepository;
}

/*! \brief Where the skill editor finds its skills at start-up. */
namespace specbench {

/*! The shipped skill directory, "skills/data" under the program's prefix
 *  (the directory above \a applicationDir). */
QString programRelativeSkillDirectory(const QString &applicationDir);

/*! Loads the start-up directory into \a repository: \a pathOption when given
 *  (failing with the repository's message in \a errorMessage), otherwise the
 *  program-relative directory, silently and only if it exists. */
bool loadStartDirectory(skills::SkillRepository *repository, const QString &pathOption, const QString &applicationDir,
                        QString *errorMessage);

} // namespace specbench

#endif
