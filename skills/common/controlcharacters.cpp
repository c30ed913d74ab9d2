/*
 * Scans the characters and stops at the first one in Unicode's control category.
 */
#include "skills/common/controlcharacters.h"

namespace skills {

bool hasControlCharacters(const QString &value)
{
    for (const QChar c : value) {
        if (c.category() == QChar::Other_Control)
            return true;
    }
    return false;
}

} // namespace skills
