/*
 * Lays rows of cells out as aligned text columns shrunk to fit a width, and breaks free text into
 * indented lines. lines measures each column's widest cell and trims columns group by group until
 * the total with two-space gaps fits. It then cuts each cell to its column and each line to the
 * width; write prints those lines. wrapped shares nothing with the table.
 */
#include "tallyforge/texttable.h"

#include <QTextStream>

#include <algorithm>

namespace tallyforge {

namespace {

constexpr int kGap = 2;
const QChar kEllipsis(0x2026);

// The last place that fits goes to "…": "abcdef" at width 4 gives "abc…". A width of 0 or less
// gives nothing.
QString fitted(const QString &cell, int width)
{
    if (cell.size() <= width)
        return cell;
    if (width <= 0)
        return QString();
    return cell.left(width - 1) + kEllipsis;
}

} // namespace

void TextTable::addRow(const QStringList &cells)
{
    m_rows.append(cells);
}

QStringList TextTable::lines(int width) const
{
    // There are as many columns as the longest row has; a shorter row simply has no later cells.
    QList<int> widths;
    for (const QStringList &row : m_rows) {
        for (int column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = qMax(widths[column], int(row.at(column).size()));
        }
    }
    if (width > 0 && !widths.isEmpty()) {
        // Cells plus gaps: widths 5, 10 and 3 give 18 + 2 × 2 = 22.
        int total = kGap * int(widths.size() - 1);
        for (const int columnWidth : std::as_const(widths))
            total += columnWidth;
        // First the columns not kept, then the kept ones in the order named:
        // each round the widest of the group gives up one character.
        QList<QList<int>> groups(1);
        for (int column = 0; column < widths.size(); ++column) {
            if (!m_kept.contains(column))
                groups.first().append(column);
        }
        for (const int kept : m_kept) {
            if (kept < widths.size())
                groups.append(QList<int>{kept});
        }
        for (const QList<int> &group : std::as_const(groups)) {
            while (total > width) {
                int widest = -1;
                for (const int column : group) {
                    // Ties go to the lower column, and no column drops below one character. With
                    // widths 5, 10 and 3 and width 20, the 10 gives up two characters and ends at
                    // 8.
                    if (widths[column] > 1 && (widest < 0 || widths[column] > widths[widest]))
                        widest = column;
                }
                // Every column of this group is down to one character, so the next group starts
                // giving up.
                if (widest < 0)
                    break;
                --widths[widest];
                --total;
            }
        }
    }
    QStringList result;
    for (const QStringList &row : m_rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column) {
            const QString cell = fitted(row.at(column), widths[column]);
            line += column + 1 < row.size() ? cell.leftJustified(widths[column] + kGap) : cell;
        }
        // A short last cell would leave the padding of the one before it.
        line = line.trimmed();
        // A terminal narrower than one character per column: cut the line.
        result.append(width > 0 ? fitted(line, width) : line);
    }
    return result;
}

void TextTable::write(QTextStream &out, int width) const
{
    for (const QString &line : lines(width))
        out << line << '\n';
}

QStringList TextTable::wrapped(const QString &text, int width, int indent)
{
    if (width <= 0 || text.size() <= width)
        return {text};
    // Indent at most half the width, so every continuation line still has room for text.
    indent = std::clamp(indent, 0, width / 2);
    QStringList result;
    QString line;
    const QString lead(indent, QLatin1Char(' '));
    for (const QString &word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!line.isEmpty() && line.size() + 1 + word.size() <= width) {
            line += QLatin1Char(' ') + word;
            continue;
        }
        if (!line.isEmpty())
            result.append(line);
        line = (result.isEmpty() ? QString() : lead) + word;
        // A word too long for a line is cut: "abcdefgh" at width 5 with indent 2 gives "abcde" and
        // "  fgh".
        while (line.size() > width) {
            result.append(line.left(width));
            line = lead + line.mid(width);
        }
    }
    if (!line.trimmed().isEmpty())
        result.append(line);
    return result;
}

} // namespace tallyforge
