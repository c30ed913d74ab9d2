/*
 * Compares skill documents field by field, so two are equal only when name, path, description and
 * content all match.
 */
#include "skills/skillfiles/skilldocument.h"

namespace skills {

bool operator==(const SkillDocument &a, const SkillDocument &b)
{
    return a.name == b.name && a.path == b.path && a.description == b.description && a.content == b.content;
}

bool operator!=(const SkillDocument &a, const SkillDocument &b)
{
    return !(a == b);
}

} // namespace skills
