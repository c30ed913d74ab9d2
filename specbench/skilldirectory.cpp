/*
 * Chooses the skill directory loaded at start-up: an explicit path, whose failure is reported, or
 * else the shipped directory, which is optional.
 */
#include "specbench/skilldirectory.h"

#include "skills/store/credentiallocation.h"
#include "skills/skillfiles/skillrepository.h"

#include <QDir>

namespace specbench {

QString programRelativeSkillDirectory(const QString &applicationDir)
{
    return QDir(skills::programPrefix(applicationDir)).filePath(QStringLiteral("skills/data"));
}

bool loadStartDirectory(skills::SkillRepository *repository, const QString &pathOption, const QString &applicationDir,
                        QString *errorMessage)
{
    // An explicit path decides the result: its load error reaches the caller, who shows it.
    if (!pathOption.isEmpty())
        return repository->loadFromDirectory(QDir(pathOption), errorMessage);

    // The shipped skills are a convenience: without them the editor simply
    // starts empty.
    const QDir shipped(programRelativeSkillDirectory(applicationDir));
    // A missing shipped directory is skipped, and a failed load of it is ignored: the result is
    // true either way.
    if (shipped.exists())
        repository->loadFromDirectory(shipped, nullptr);
    return true;
}

} // namespace specbench
