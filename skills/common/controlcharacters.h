#ifndef SKILLS_CONTROLCHARACTERS_H
#define SKILLS_CONTROLCHARACTERS_H

#include <QString>

namespace skills {

/*! True when \a value holds a control character (CR, LF, NUL, ...). Tokens and
 *  ids go into request headers and URLs; one that carries such a character
 *  could add a header or end the request early, so it is refused instead. */
bool hasControlCharacters(const QString &value);

} // namespace skills

#endif
