// Layer skills/common: Qt Core only; includes nothing else of skills.
#ifndef SKILLS_ERROROUT_H
#define SKILLS_ERROROUT_H

#include <QString>

namespace skills {

/*! Sets *\a error to \a message when \a error is not null: the trailing
 *  `QString *error` of the library's operations may be null for a caller
 *  that only wants to know whether it worked. */
inline void setError(QString *error, const QString &message)
{
    if (error)
        *error = message;
}

} // namespace skills

#endif
