#ifndef SKILLS_DURATION_H
#define SKILLS_DURATION_H

#include <QString>

#include <optional>

namespace skills {

/*! Seconds in a DURATION as the command line takes it: a whole number and one
 *  of s, m, h or d ("90s", "30m", "2h", "1d"); no value when it is not one. */
std::optional<qint64> parseDuration(const QString &text);

/*! \a seconds (not negative) for people, in its two largest units: "1d 2h",
 *  "25m", "40s". */
QString formatDuration(qint64 seconds);

} // namespace skills

#endif
