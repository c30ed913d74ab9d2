#ifndef TALLYFORGE_TEXTTABLE_H
#define TALLYFORGE_TEXTTABLE_H

#include <QList>
#include <QStringList>

class QTextStream;

namespace tallyforge {

/*! \brief Rows of cells printed as plain-text columns for people reading a
 *  terminal: each column padded to its widest cell, the last one unpadded.
 */
class TextTable
{
public:
    void addRow(const QStringList &cells);
    void write(QTextStream &out) const;

private:
    QList<QStringList> m_rows;
};

} // namespace tallyforge

#endif
