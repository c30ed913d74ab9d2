#ifndef SKILLS_EXPIRYTIME_H
#define SKILLS_EXPIRYTIME_H

#include <QDateTime>
#include <QString>

namespace skills {

/*! The instant a stored expiry text names, in UTC; invalid when the text
 *  names none. Stored texts are ISO 8601, with or without milliseconds; one
 *  without a zone is local time, which is how the token parsers write an
 *  expiry they computed from the local clock. */
QDateTime parseExpiry(const QString &text);

/*! \a when in local time with its offset from UTC, and the zone's short name
 *  where the system gives one made of letters: "2026-12-16 15:03:07 +01:00 CET".
 *  The offset alone already fixes the instant; short names repeat across zones. */
QString localTimeText(const QDateTime &when);

} // namespace skills

#endif
