#include "tallyforge/texttable.h"

#include <QTextStream>

namespace tallyforge {

void TextTable::addRow(const QStringList &cells)
{
    m_rows.append(cells);
}

void TextTable::write(QTextStream &out) const
{
    QList<int> widths;
    for (const QStringList &row : m_rows) {
        for (int column = 0; column < row.size(); ++column) {
            if (widths.size() <= column)
                widths.append(0);
            widths[column] = qMax(widths[column], int(row.at(column).size()));
        }
    }
    for (const QStringList &row : m_rows) {
        QString line;
        for (int column = 0; column < row.size(); ++column)
            line += column + 1 < row.size() ? row.at(column).leftJustified(widths[column] + 2) : row.at(column);
        // A short last cell would leave the padding of the one before it.
        out << line.trimmed() << '\n';
    }
}

} // namespace tallyforge
