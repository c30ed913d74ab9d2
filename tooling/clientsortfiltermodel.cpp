/*
 * Shows a ClientListModel's rows sorted by name, or by health severity when the health column is
 * sorted, and hides rows that miss the folded filter text or, when asked, do not need attention.
 * Both sorting and filtering call back into the source by source row, so the source's precomputed
 * collation keys and folded names carry the work.
 */
#include "tooling/clientsortfiltermodel.h"

#include "skills/common/namecollation.h"
#include "tooling/clientlistmodel.h"

namespace tooling {

ClientSortFilterModel::ClientSortFilterModel(ClientListModel *source, QObject *parent)
    : QSortFilterProxyModel(parent)
    , m_source(source)
{
    setSourceModel(source);
    setDynamicSortFilter(true);
    // Starts sorted by name, ascending; with dynamic sorting on, rows the source reports changed
    // are placed again without a full sort.
    sort(ClientListModel::NameColumn);
}

void ClientSortFilterModel::setFilterText(const QString &text)
{
    const QString needle = skills::NameCollation::folded(text.trimmed());
    m_text = text;
    // Text that folds to the same needle, such as extra spaces at the ends, keeps the current
    // filter; filterText() still returns the raw text.
    if (needle == m_needle)
        return;
    m_needle = needle;
    invalidateRowsFilter();
}

void ClientSortFilterModel::setAttentionOnly(bool only)
{
    if (only == m_attentionOnly)
        return;
    m_attentionOnly = only;
    invalidateRowsFilter();
}

QString ClientSortFilterModel::nameAt(int row) const
{
    const QModelIndex source = mapToSource(index(row, ClientListModel::NameColumn));
    return source.isValid() ? m_source->nameAt(source.row()) : QString();
}

int ClientSortFilterModel::rowOf(const QString &name) const
{
    const int sourceRow = m_source->rowOf(name);
    if (sourceRow < 0)
        return -1;
    // A client hidden by the filter maps to an invalid index, whose row() is -1.
    return mapFromSource(m_source->index(sourceRow, ClientListModel::NameColumn)).row();
}

bool ClientSortFilterModel::lessThan(const QModelIndex &left, const QModelIndex &right) const
{
    if (left.column() == ClientListModel::HealthColumn) {
        // Sorted up, the clients that need a person come first, ok last.
        const int a = left.data(ClientListModel::HealthSeverityRole).toInt();
        const int b = right.data(ClientListModel::HealthSeverityRole).toInt();
        if (a != b)
            return a > b;
        // Alike in health, names read A to Z whichever way the column is
        // sorted (a descending sort asks with the two swapped).
        return sortOrder() == Qt::AscendingOrder ? m_source->lessThan(left.row(), right.row())
                                                 : m_source->lessThan(right.row(), left.row());
    }
    // The name column, and any other, compares the two source rows' collation keys.
    return m_source->lessThan(left.row(), right.row());
}

bool ClientSortFilterModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    // The source is a flat table, so only top-level rows exist.
    if (sourceParent.isValid())
        return false;
    if (m_attentionOnly && !m_source->healthAt(sourceRow).needsAttention())
        return false;
    return m_source->matches(sourceRow, m_needle);
}

} // namespace tooling
