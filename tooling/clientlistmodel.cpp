/*
 * Keeps a table model of a credential store's clients: one row per client holding the required
 * service, plus an optional column judging each client's health. Rows follow the store along two
 * paths. clientsChanged names the clients to update one by one, while reloaded runs resync(),
 * which compares every row against the full client list. Both paths remove rows first and then
 * append new ones at the end, so row numbers follow arrival order and ordering is left to
 * lessThan() over collation sort keys. m_index maps each name to its row and is kept in step by
 * appendRows(), removeRows() and reindexFrom(). While judging is on, a timer rejudges health
 * against the clock, and countAttention() emits the number of rows needing attention whenever it
 * changes.
 */
#include "tooling/clientlistmodel.h"

#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/common/namecollation.h"

#include <QSet>
#include <QTimer>

#include <algorithm>

namespace tooling {

namespace {

// Health is judged again every 30 s by default, because it depends on the clock as well as on the
// stored data.
constexpr int kDefaultRejudgeMs = 30 * 1000;

// What a row shows of a client: every field but the secrets, and of those
// only whether they are stored. A new token under the same expiry changes
// nothing shown, and comparing kilobytes of tokens for every client on every
// reload would be most of the work.
bool showsAlike(const skills::ClientProfile &a, const skills::ClientProfile &b)
{
    // The two service maps are walked side by side, so equal sizes and the same key at each step
    // mean the same services.
    if (a.services.size() != b.services.size())
        return false;
    for (auto left = a.services.cbegin(), right = b.services.cbegin(); left != a.services.cend(); ++left, ++right) {
        if (left.key() != right.key())
            return false;
        for (const skills::CredentialFields::Field &field : skills::CredentialFields::all()) {
            const QString &x = left.value().*field.member;
            const QString &y = right.value().*field.member;
            // A secret field differs only when one side has it stored and the other does not;
            // every other field must match exactly.
            if (field.secret ? x.isEmpty() != y.isEmpty() : x != y)
                return false;
        }
    }
    return true;
}

} // namespace

ClientListModel::ClientListModel(skills::CredentialStore *store, QObject *parent)
    : QAbstractTableModel(parent)
    , m_store(store)
    , m_collator(skills::NameCollation::collator())
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
    , m_timer(new QTimer(this))
{
    m_timer->setInterval(kDefaultRejudgeMs);
    connect(m_timer, &QTimer::timeout, this, &ClientListModel::rejudge);
    // Without a store, the model stays empty and never updates. The timer is still made, so the
    // setters work on it.
    if (!m_store)
        return;
    connect(m_store, &skills::CredentialStore::clientsChanged, this, &ClientListModel::updateClients);
    connect(m_store, &skills::CredentialStore::reloaded, this, &ClientListModel::resync);
    // Fills the rows at once from the store's current clients.
    resync();
}

ClientListModel::~ClientListModel() = default;

void ClientListModel::setRequiredService(const QString &serviceKey)
{
    if (serviceKey == m_requiredService)
        return;
    m_requiredService = serviceKey;
    // resync() drops rows lacking the new service and adds the clients that hold it.
    resync();
}

void ClientListModel::setHealthJudged(bool judged)
{
    if (judged == m_judged)
        return;
    // A column comes or goes: views must learn the shape anew.
    beginResetModel();
    m_judged = judged;
    // The API key is read again, because it counts as a judging input only while judging is on.
    readJudgementInputs();
    // Every row is judged just below, so no later refresh needs to rejudge for this input change.
    m_inputsChanged = false;
    for (Row &row : m_rows)
        row.health = judge(row.profile);
    countAttention();
    endResetModel();
    if (m_judged)
        m_timer->start();
    else
        m_timer->stop();
}

void ClientListModel::setClock(std::function<QDateTime()> clock)
{
    m_clock = std::move(clock);
    // A new clock rejudges at once, so rows agree with it without waiting for the timer.
    rejudge();
}

void ClientListModel::setRejudgeInterval(int msec)
{
    // Zero or less stops the timer even while judging is on; a later positive interval starts it
    // again.
    if (msec <= 0) {
        m_timer->stop();
        return;
    }
    m_timer->setInterval(msec);
    if (m_judged)
        m_timer->start();
}

void ClientListModel::readJudgementInputs()
{
    // The key is asked for only while judging, so a model that never judges never reads it.
    const bool hasApiKey = m_judged && m_store && !m_store->getAPIKey(nullptr).isEmpty();
    // A change here makes refreshRow() rejudge every row once, since the key's presence goes into
    // every client's judgement.
    m_inputsChanged = hasApiKey != m_hasApiKey;
    m_hasApiKey = hasApiKey;
}

skills::ClientHealth::Records ClientListModel::recordsOf(const skills::ClientProfile &profile) const
{
    // As the store holds them in memory: judging asks nothing of the database.
    skills::ClientHealth::Records records;
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        // Only the services the client holds are looked up; a missing renewal or an invalid token
        // time is left out of the records.
        if (const auto last = m_store->lastRenewal(profile.name, it.key()))
            records.lastRenewals.insert(it.key(), *last);
        const QDateTime receipt = m_store->refreshTokenTime(profile.name, it.key());
        if (receipt.isValid())
            records.refreshTokenTimes.insert(it.key(), receipt);
    }
    return records;
}

skills::ClientHealth ClientListModel::judge(const skills::ClientProfile &profile) const
{
    // Unjudged rows carry a default ClientHealth.
    if (!m_judged || !m_store)
        return skills::ClientHealth();
    return skills::ClientHealth::of(profile, recordsOf(profile),
                                    skills::ClientHealth::windowJudgement(m_clock(), m_hasApiKey));
}

void ClientListModel::rejudge()
{
    if (!m_judged || !m_store)
        return;
    // One clock reading for the whole pass, so rows judged together agree.
    const skills::SetHealth::Judgement judgement = skills::ClientHealth::windowJudgement(m_clock(), m_hasApiKey);
    for (int row = 0; row < int(m_rows.size()); ++row) {
        Row &entry = m_rows[size_t(row)];
        skills::ClientHealth health = skills::ClientHealth::of(entry.profile, recordsOf(entry.profile), judgement);
        // Only rows whose shown health changed emit dataChanged, and only for the health column.
        if (health.showsAlike(entry.health))
            continue;
        entry.health = std::move(health);
        Q_EMIT dataChanged(index(row, HealthColumn), index(row, HealthColumn));
    }
    countAttention();
}

bool ClientListModel::wanted(const skills::ClientProfile &profile) const
{
    // An empty required service lists every client.
    return m_requiredService.isEmpty() || profile.services.contains(m_requiredService);
}

ClientListModel::Row ClientListModel::makeRow(const skills::ClientProfile &profile) const
{
    // The folded name is used for filtering in matches(), and the sort key for ordering in
    // lessThan().
    return Row{profile.name, skills::NameCollation::folded(profile.name), m_collator.sortKey(profile.name), profile,
               judge(profile)};
}

bool ClientListModel::refreshRow(int row, const skills::ClientProfile &profile)
{
    // Judging is skipped when nothing shown changed, no judging input changed, and the stored
    // records give the same inputs as before. The function then returns false, because no view
    // needs telling.
    Row &entry = m_rows[size_t(row)];
    // A full reload hands every row over again; judging thousands of
    // unchanged clients would cost more than the comparison. The clock's
    // share waits for the next pass of the timer.
    if (showsAlike(entry.profile, profile) && !m_inputsChanged
        && (!m_judged || (m_store && entry.health.sameInputs(profile, recordsOf(profile))))) {
        entry.profile = profile; // shares the store's copy rather than keeping an old one alive
        return false;
    }
    skills::ClientHealth health = judge(profile);
    // True only when a view would show something new, even though judging ran.
    const bool changed = !showsAlike(entry.profile, profile) || !health.showsAlike(entry.health);
    entry.profile = profile;
    entry.health = std::move(health);
    return changed;
}

void ClientListModel::appendRows(const QList<const skills::ClientProfile *> &profiles)
{
    if (profiles.isEmpty())
        return;
    const int first = int(m_rows.size());
    // For example, three profiles appended to a model of 10 rows become rows 10 to 12.
    beginInsertRows(QModelIndex(), first, first + int(profiles.size()) - 1);
    m_rows.reserve(m_rows.size() + size_t(profiles.size()));
    for (const skills::ClientProfile *profile : profiles) {
        // Each name is indexed at the row number it is about to take, so m_index is complete
        // before endInsertRows() tells the views.
        m_index.insert(profile->name, int(m_rows.size()));
        m_rows.push_back(makeRow(*profile));
    }
    endInsertRows();
}

void ClientListModel::removeRows(QList<int> rows)
{
    if (rows.isEmpty())
        return;
    // Sorting brings neighbours together. For example, rows {7, 2, 3, 9, 8} become {2, 3, 7, 8, 9}
    // and are removed as the run 7 to 9, then the run 2 to 3.
    std::sort(rows.begin(), rows.end());
    // From the back, a run of neighbours at a time: each removal leaves the
    // rows before it where they were.
    qsizetype end = rows.size();
    while (end > 0) {
        qsizetype begin = end - 1;
        while (begin > 0 && rows.at(begin - 1) == rows.at(begin) - 1)
            --begin;
        const int first = rows.at(begin);
        const int last = rows.at(end - 1);
        beginRemoveRows(QModelIndex(), first, last);
        for (int row = first; row <= last; ++row)
            m_index.remove(m_rows.at(size_t(row)).name);
        m_rows.erase(m_rows.begin() + first, m_rows.begin() + last + 1);
        // Rows after the removed run have moved up, so their names get their new numbers before
        // the views are told.
        reindexFrom(first);
        endRemoveRows();
        end = begin;
    }
}

void ClientListModel::reindexFrom(int row)
{
    for (int i = row; i < int(m_rows.size()); ++i)
        m_index[m_rows.at(size_t(i)).name] = i;
}

// Each distinct name is looked up in the store, and its row is added, removed or refreshed.
// Removals run before appends, so the collected row numbers are still valid when used.
void ClientListModel::updateClients(const QStringList &names)
{
    QList<const skills::ClientProfile *> added;
    QList<int> removed;
    QSet<QString> seen;
    for (const QString &name : names) {
        // A name given twice is handled once; otherwise it could be appended twice, because
        // rowOf() cannot find it until it has been appended.
        if (seen.contains(name))
            continue;
        seen.insert(name);
        // Exact-case lookup, because names that differ only in case are separate clients.
        const skills::ClientProfile *profile = m_store->findClient(name, Qt::CaseSensitive);
        const bool listed = profile && wanted(*profile);
        const int row = rowOf(name);
        // A client that is gone from the store, or that no longer holds the required service,
        // loses its row.
        if (listed && row < 0)
            added.append(profile);
        else if (!listed && row >= 0)
            removed.append(row);
        else if (listed && refreshRow(row, *profile))
            Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
    }
    removeRows(removed);
    appendRows(added);
    countAttention();
}

// Brings every row in line with the store's full list. Rows whose name is no longer listed are
// removed, the rest are refreshed, and new names are appended in the store's order.
void ClientListModel::resync()
{
    readJudgementInputs();
    // The pointers placed in stored and added point into this list, which lives until the function
    // returns.
    const QList<skills::ClientProfile> clients = m_store ? m_store->clients() : QList<skills::ClientProfile>();
    QHash<QString, const skills::ClientProfile *> stored;
    stored.reserve(clients.size());
    for (const skills::ClientProfile &profile : clients) {
        if (wanted(profile))
            stored.insert(profile.name, &profile);
    }

    QList<int> removed;
    for (int row = 0; row < int(m_rows.size()); ++row) {
        const auto it = stored.constFind(m_rows.at(size_t(row)).name);
        if (it == stored.cend()) {
            removed.append(row);
        } else if (refreshRow(row, *it.value())) {
            Q_EMIT dataChanged(index(row, 0), index(row, columnCount() - 1));
        }
    }
    removeRows(removed);

    QList<const skills::ClientProfile *> added;
    for (const skills::ClientProfile &profile : clients) {
        if (rowOf(profile.name) < 0 && stored.contains(profile.name))
            added.append(&profile);
    }
    appendRows(added);
    // Cleared only after every row has been refreshed under the changed inputs.
    m_inputsChanged = false;
    countAttention();
}

void ClientListModel::countAttention()
{
    int count = 0;
    // While judging is off, the count is 0.
    if (m_judged) {
        for (const Row &row : m_rows)
            count += row.health.needsAttention() ? 1 : 0;
    }
    // Emits only when the count moves, so a rejudge that changes nothing stays silent.
    if (count == m_attention)
        return;
    m_attention = count;
    Q_EMIT attentionCountChanged(count);
}

int ClientListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int ClientListModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : (m_judged ? 2 : 1);
}

QVariant ClientListModel::data(const QModelIndex &index, int role) const
{
    // Accepts only top-level indexes that are in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return QVariant();
    const Row &row = m_rows.at(size_t(index.row()));
    switch (role) {
        case Qt::DisplayRole:
            return index.column() == NameColumn ? row.name : row.health.text();
        case Qt::ToolTipRole: {
            // A tool tip that looks like markup is rendered as such; names and
            // renewal messages come from outside and are shown as written.
            const QString text = index.column() == NameColumn ? row.name : row.health.explanation();
            if (text.isEmpty())
                return QVariant();
            // Escaped and wrapped in a paragraph so the tool tip renders as rich text, showing the
            // text literally and keeping its line breaks.
            return QStringLiteral("<p style='white-space:pre-wrap'>%1</p>").arg(text.toHtmlEscaped());
        }
        case NeedsAttentionRole:
            return row.health.needsAttention();
        case HealthSeverityRole:
            // 0 when the health has no worst entry.
            return row.health.worst() ? skills::ClientHealth::severity(*row.health.worst()) : 0;
        default:
            return QVariant();
    }
}

QVariant ClientListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    if (orientation != Qt::Horizontal || role != Qt::DisplayRole)
        return QVariant();
    // Any section other than the name column gets the "Health" header.
    return section == NameColumn ? tr("Client") : tr("Health");
}

bool ClientListModel::lessThan(int a, int b) const
{
    const Row &left = m_rows.at(size_t(a));
    const Row &right = m_rows.at(size_t(b));
    // Comparing sort keys orders the names as the collator would, without collating again on every
    // comparison.
    const int order = left.sortKey.compare(right.sortKey);
    if (order != 0)
        return order < 0;
    // Names equal but for letter case keep the store's order.
    return left.name < right.name;
}

bool ClientListModel::matches(int row, const QString &foldedNeedle) const
{
    // The needle must already be folded as Row::folded is; an empty needle matches every row.
    return foldedNeedle.isEmpty() || m_rows.at(size_t(row)).folded.contains(foldedNeedle);
}

} // namespace tooling
