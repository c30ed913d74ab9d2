#ifndef TALLYFORGE_TEXTTABLE_H
#define TALLYFORGE_TEXTTABLE_H

#include <QList>
#include <QStringList>

class QTextStream;

namespace tallyforge {

/*! \brief Rows of cells printed as plain-text columns for people reading a
 *  terminal: each column padded to its widest cell, the last one unpadded.
 *
 * Given a width, no line is wider: the columns give up characters, the
 * widest first, and a cut cell ends in "…". The columns named as kept give
 * up theirs only when the others are down to one character each.
 */
class TextTable
{
public:
    void addRow(const QStringList &cells);
    /*! Columns that keep their width longest, in the order they give it up. */
    void setKeptColumns(const QList<int> &columns) { m_kept = columns; }
    /*! \a width 0: as wide as the cells need. */
    void write(QTextStream &out, int width = 0) const;
    QStringList lines(int width = 0) const;

    /*! \a text broken at spaces into lines of at most \a width characters (a
     *  word longer than that is cut), each after the first indented by
     *  \a indent spaces. */
    static QStringList wrapped(const QString &text, int width, int indent = 2);

private:
    QList<QStringList> m_rows;
    QList<int> m_kept;
};

} // namespace tallyforge

#endif
