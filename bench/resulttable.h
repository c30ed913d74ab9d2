#ifndef BENCH_RESULTTABLE_H
#define BENCH_RESULTTABLE_H

#include <QList>
#include <QString>
#include <QTextStream>

namespace bench {

/*! One figure of the benchmark run next to its floor. A ratio or target of 0
 *  means the figure has none. */
struct ResultRow
{
    QString figure;
    QString measured;
    QString floor;
    double ratio = 0;
    double target = 0;
    QString note;
};

/*! \brief The run's figures, printed as one Markdown table. */
class ResultTable
{
public:
    void add(const ResultRow &row) { m_rows.append(row); }
    void add(const QList<ResultRow> &rows) { m_rows.append(rows); }
    /*! Rows whose ratio is above their target. */
    int misses() const;
    void print(QTextStream &out) const;

    static QString duration(double nanoseconds);
    static QString bytes(double count);

private:
    QList<ResultRow> m_rows;
};

} // namespace bench

#endif
