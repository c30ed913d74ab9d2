#ifndef SKILLS_SKILLDOCUMENT_H
#define SKILLS_SKILLDOCUMENT_H

#include <QMetaType>
#include <QString>

namespace skills {

/*! \brief One skill file as text: its display name, its path (its identity),
 *  the "description" it declares and its whole content.
 */
struct SkillDocument
{
    QString name;
    QString path;
    QString description;
    QString content;
};

bool operator==(const SkillDocument &a, const SkillDocument &b);
bool operator!=(const SkillDocument &a, const SkillDocument &b);

} // namespace skills

Q_DECLARE_METATYPE(skills::SkillDocument)

#endif
