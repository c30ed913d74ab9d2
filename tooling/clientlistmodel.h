#ifndef TOOLING_CLIENTLISTMODEL_H
#define TOOLING_CLIENTLISTMODEL_H

#include "skills/renewal/clienthealth.h"
#include "skills/store/clientprofile.h"

#include <QAbstractTableModel>
#include <QCollator>
#include <QCollatorSortKey>
#include <QDateTime>
#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>
#include <vector>

class QTimer;

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief The clients of a credential store as rows, kept in step with the
 *  store one row at a time.
 *
 * A change the store names (clientsChanged()) inserts, updates or removes
 * just those rows; a change it cannot name (reloaded()) is compared name
 * by name with the rows held, so a full reload moves nothing that stayed.
 * Views therefore keep their selection and scroll position. Rows are in no
 * particular order; ClientSortFilterModel sorts them as people read names.
 *
 * With health judged, a second column says how each client's credential
 * sets are doing (skills::ClientHealth), judged again on a timer because
 * expiries move with the clock; only rows whose judgement changed report it.
 */
class ClientListModel : public QAbstractTableModel
{
    Q_OBJECT

public:
    enum Column { NameColumn, HealthColumn };
    enum Role {
        NeedsAttentionRole = Qt::UserRole + 1, //!< bool
        HealthSeverityRole,                    //!< int, higher is worse
    };

    explicit ClientListModel(skills::CredentialStore *store, QObject *parent = nullptr);
    ~ClientListModel() override;

    /*! Only clients holding a set filed under \a serviceKey are rows (empty: all). */
    void setRequiredService(const QString &serviceKey);
    /*! Adds the health column and its timer. */
    void setHealthJudged(bool judged);
    bool healthJudged() const { return m_judged; }
    /*! Where the judgement reads the time (tests give a fixed one). */
    void setClock(std::function<QDateTime()> clock);
    /*! How often the judgement runs again; 0 stops it. */
    void setRejudgeInterval(int msec);
    /*! Judges every row again and reports those whose health changed. */
    void rejudge();

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

    QString nameAt(int row) const { return m_rows.at(size_t(row)).name; }
    /*! The row of the client stored under exactly \a name; -1 when none. */
    int rowOf(const QString &name) const { return m_index.value(name, -1); }
    const skills::ClientProfile &profileAt(int row) const { return m_rows.at(size_t(row)).profile; }
    const skills::ClientHealth &healthAt(int row) const { return m_rows.at(size_t(row)).health; }
    int attentionCount() const { return m_attention; }

    /*! Whether row \a a's name comes before row \a b's as people read them. */
    bool lessThan(int a, int b) const;
    /*! Whether row \a row's name holds \a foldedNeedle (see skills::NameCollation::folded()). */
    bool matches(int row, const QString &foldedNeedle) const;

    /*! Reads the store's whole list again and brings the rows in line with
     *  it, row by row (what the store's reloaded() does too). */
    void resync();

Q_SIGNALS:
    void attentionCountChanged(int count);

private:
    struct Row
    {
        QString name;
        QString folded;
        QCollatorSortKey sortKey;
        skills::ClientProfile profile;
        skills::ClientHealth health;
    };

    void updateClients(const QStringList &names);
    bool wanted(const skills::ClientProfile &profile) const;
    Row makeRow(const skills::ClientProfile &profile) const;
    skills::ClientHealth judge(const skills::ClientProfile &profile) const;
    /*! The records \a profile's sets are judged with, as the store holds them. */
    skills::ClientHealth::Records recordsOf(const skills::ClientProfile &profile) const;
    /*! Replaces the row's profile and health; true when anything shown differs. */
    bool refreshRow(int row, const skills::ClientProfile &profile);
    void appendRows(const QList<const skills::ClientProfile *> &profiles);
    void removeRows(QList<int> rows);
    void reindexFrom(int row);
    void countAttention();
    void readJudgementInputs();

    skills::CredentialStore *m_store = nullptr;
    std::vector<Row> m_rows;
    QHash<QString, int> m_index;
    QCollator m_collator;
    QString m_requiredService;
    bool m_judged = false;
    bool m_hasApiKey = false;
    bool m_inputsChanged = false; // the API key came or went: every row is judged again
    std::function<QDateTime()> m_clock;
    skills::SetHealth::Judgement m_judgement; // of the current pass
    QTimer *m_timer = nullptr;
    int m_attention = 0;
};

} // namespace tooling

#endif
