/*
 * Reads stored ISO 8601 expiry texts into UTC instants, and writes an instant back as local time
 * with its UTC offset and, when available, a letters-only zone name.
 */
#include "skills/common/expirytime.h"

#include <algorithm>

namespace skills {

QDateTime parseExpiry(const QString &text)
{
    // The form with milliseconds is tried first, then plain ISO; when neither parses, a default,
    // invalid QDateTime is returned.
    QDateTime when = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!when.isValid())
        when = QDateTime::fromString(text, Qt::ISODate);
    return when.isValid() ? when.toUTC() : QDateTime();
}

QString localTimeText(const QDateTime &when)
{
    const QDateTime local = when.toLocalTime();
    const int offset = local.offsetFromUtc();
    // The offset is taken as absolute minutes with the sign written separately: an offset of
    // -19800 s gives 330 minutes, "-05:30".
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss ")) + QLatin1Char(offset < 0 ? '-' : '+')
        + QStringLiteral("%1:%2").arg(minutes / 60, 2, 10, QLatin1Char('0')).arg(minutes % 60, 2, 10, QLatin1Char('0'));
    // Some systems name a zone only by its offset ("+01"); that adds nothing.
    const QString zone = local.timeZoneAbbreviation();
    if (!zone.isEmpty() && std::all_of(zone.cbegin(), zone.cend(), [](QChar c) { return c.isLetter(); }))
        text += QLatin1Char(' ') + zone;
    return text;
}

} // namespace skills
