/*
 * Converts command-line duration text to seconds, and seconds back to text in at most two units,
 * largest first.
 */
#include "skills/common/duration.h"

#include <QRegularExpression>
#include <QStringList>

namespace skills {

std::optional<qint64> parseDuration(const QString &text)
{
    // At most nine digits, so even 999999999d times 86400 fits easily in qint64.
    static const QRegularExpression form(QStringLiteral("^(\\d{1,9})([smhd])$"));
    const QRegularExpressionMatch match = form.match(text.trimmed());
    if (!match.hasMatch())
        return std::nullopt;
    const qint64 count = match.captured(1).toLongLong();
    // 's' is the only unit left, so it takes the default branch.
    switch (match.captured(2).at(0).toLatin1()) {
        case 'm':
            return count * 60;
        case 'h':
            return count * 3600;
        case 'd':
            return count * 86400;
        default:
            return count;
    }
}

QString formatDuration(qint64 seconds)
{
    const struct
    {
        qint64 size;
        char unit;
    } units[] = {{86400, 'd'}, {3600, 'h'}, {60, 'm'}, {1, 's'}};
    QStringList parts;
    for (const auto &unit : units) {
        // For 90061 this gives 1d (remainder 3661) and then 1h, stopping at two parts: "1d 1h".
        // For 0, the 1-second unit is still written as "0s".
        if (seconds >= unit.size || (parts.isEmpty() && unit.size == 1)) {
            parts << QString::number(seconds / unit.size) + QLatin1Char(unit.unit);
            seconds %= unit.size;
        } else if (!parts.isEmpty()) {
            break; // "1d 0h" says less than "1d"
        }
        if (parts.size() == 2)
            break;
    }
    return parts.join(QLatin1Char(' '));
}

} // namespace skills
