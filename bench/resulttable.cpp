/*
 * Collects benchmark rows and prints them as one Markdown table. The static helpers turn raw
 * nanosecond and byte counts into the short strings that rows carry in their measured and floor
 * columns. A row counts as a miss only when it has a positive target and a ratio above it, which
 * is the same case that print marks "**no**".
 */
#include "bench/resulttable.h"

namespace bench {

int ResultTable::misses() const
{
    int count = 0;
    for (const ResultRow &row : m_rows) {
        // A target of 0 means the row has none, so it never counts. A ratio above a positive
        // target is itself positive, so these are the rows print marks "**no**".
        if (row.target > 0 && row.ratio > row.target)
            ++count;
    }
    return count;
}

void ResultTable::print(QTextStream &out) const
{
    out << "| Figure | Measured | Floor | Ratio | Target | Met |\n";
    out << "|---|---:|---:|---:|---:|:---:|\n";
    for (const ResultRow &row : m_rows) {
        // A ratio of 0 prints a dash; otherwise it keeps two decimals, e.g. 1.234 gives "1.23×".
        const QString ratio = row.ratio > 0 ? QStringLiteral("%1×").arg(row.ratio, 0, 'f', 2) : QStringLiteral("—");
        // Uses up to three significant digits, so 1.3 prints as "≤ 1.3×".
        const QString target =
            row.target > 0 ? QStringLiteral("≤ %1×").arg(row.target, 0, 'g', 3) : QStringLiteral("—");
        QString met = QStringLiteral("—");
        // A verdict needs both a ratio and a target; a ratio equal to the target counts as met.
        if (row.target > 0 && row.ratio > 0)
            met = row.ratio <= row.target ? QStringLiteral("yes") : QStringLiteral("**no**");
        QString figure = row.figure;
        if (!row.note.isEmpty())
            figure += QStringLiteral(" (%1)").arg(row.note);
        out << "| " << figure << " | " << row.measured << " | "
            << (row.floor.isEmpty() ? QStringLiteral("—") : row.floor) << " | " << ratio << " | " << target << " | "
            << met << " |\n";
    }
    out.flush();
}

QString ResultTable::duration(double nanoseconds)
{
    if (nanoseconds >= 1e9)
        return QStringLiteral("%1 s").arg(nanoseconds / 1e9, 0, 'f', 2);
    if (nanoseconds >= 1e6)
        return QStringLiteral("%1 ms").arg(nanoseconds / 1e6, 0, 'f', nanoseconds >= 1e8 ? 0 : 1);
    if (nanoseconds >= 1e3)
        return QStringLiteral("%1 µs").arg(nanoseconds / 1e3, 0, 'f', nanoseconds >= 1e5 ? 0 : 1);
    return QStringLiteral("%1 ns").arg(nanoseconds, 0, 'f', 0);
}

QString ResultTable::bytes(double count)
{
    // Uses binary units, so 1536 gives "1.5 KiB"; anything under 1024 prints as whole bytes.
    if (count >= 1024.0 * 1024.0)
        return QStringLiteral("%1 MiB").arg(count / (1024.0 * 1024.0), 0, 'f', 1);
    if (count >= 1024.0)
        return QStringLiteral("%1 KiB").arg(count / 1024.0, 0, 'f', 1);
    return QStringLiteral("%1 B").arg(count, 0, 'f', 0);
}

} // namespace bench
