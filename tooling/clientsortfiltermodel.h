#ifndef TOOLING_CLIENTSORTFILTERMODEL_H
#define TOOLING_CLIENTSORTFILTERMODEL_H

#include <QSortFilterProxyModel>
#include <QString>

namespace tooling {

class ClientListModel;

/*! \brief A ClientListModel's rows sorted as people read names and narrowed
 *  by the filter text (anywhere in the name, letter case and accents aside)
 *  and, when asked, to the clients that need attention.
 *
 * Sorted by the health column, the worst health comes first (a client that
 * needs a person, ..., ok last), clients alike in health by name.
 *
 * Sorting compares collation keys the source computed once per row, and the
 * proxy re-sorts only rows that changed, so one change costs a few
 * comparisons however many clients are listed.
 */
class ClientSortFilterModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    explicit ClientSortFilterModel(ClientListModel *source, QObject *parent = nullptr);

    void setFilterText(const QString &text);
    QString filterText() const { return m_text; }
    void setAttentionOnly(bool only);
    bool attentionOnly() const { return m_attentionOnly; }
    /*! Whether a filter narrows the list now. */
    bool filtering() const { return !m_needle.isEmpty() || m_attentionOnly; }

    ClientListModel *clients() const { return m_source; }
    /*! The client name of the shown row \a row. */
    QString nameAt(int row) const;
    /*! The shown row of the client stored under exactly \a name; -1 when not shown. */
    int rowOf(const QString &name) const;

protected:
    bool lessThan(const QModelIndex &left, const QModelIndex &right) const override;
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    ClientListModel *m_source = nullptr;
    QString m_text;
    QString m_needle;
    bool m_attentionOnly = false;
};

} // namespace tooling

#endif
