#include "skills/store/renewalleases.h"

#include "skills/common/errorout.h"
#include "skills/store/renewalbook.h"
#include "skills/store/storeengine.h"
#include "skills/store/writetransaction.h"

#include <QDateTime>
#include <QHash>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace skills {

namespace {

/*! The distinct client names of \a items in one order for everyone, so
 *  that two writers locking several clients cannot deadlock. */
template<typename Items, typename Name>
QStringList lockOrder(const Items &items, Name name)
{
    QStringList names;
    for (const auto &item : items)
        names.append(name(item));
    names.sort();
    names.removeDuplicates();
    return names;
}

} // namespace

RenewalLeases::RenewalLeases(StoreEngine &engine, const ClientList *list)
    : m_engine(engine)
    , m_list(list)
{ }

RenewalLeases::State RenewalLeases::take(const QString &client, const QString &service, const QString &holder,
                                         int lifetimeMs, ClientProfile *current, QString *error)
{
    WriteTransaction write(m_engine);
    if (!write.begin({client}, error))
        return State::Failed;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    RenewalBook book(m_engine);
    std::optional<LeaseRows::Row> left;
    const std::optional<bool> busy =
        book.heldByAnother(client, service, holder, now, now + lifetimeMs + kClockSkewMs, error, &left);
    if (!busy) {
        write.fail(client, error);
        return State::Failed;
    }
    if (*busy) {
        write.rollback();
        return State::Busy;
    }
    bool exists = false;
    if (!noteLeftBehind(book, left, error) || !book.take(client, service, holder, now + lifetimeMs, error)
        || !m_engine.readClient(client, current, &exists, error)) {
        write.fail(client, error);
        return State::Failed;
    }
    return write.commit(error) ? State::Taken : State::Failed;
}

QList<RenewalLeases::Taken> RenewalLeases::takeAll(const QList<QPair<QString, QString>> &sets, const QString &holder,
                                                   int lifetimeMs)
{
    QList<Taken> taken(sets.size());
    if (sets.size() > 1 && takeTogether(sets, holder, lifetimeMs, &taken))
        return taken;
    // Whatever stood in the way is found again, set by set, and named there.
    for (qsizetype index = 0; index < sets.size(); ++index) {
        Taken &lease = taken[index];
        lease = Taken();
        lease.state =
            take(sets.at(index).first, sets.at(index).second, holder, lifetimeMs, &lease.current, &lease.error);
    }
    return taken;
}

bool RenewalLeases::takeTogether(const QList<QPair<QString, QString>> &sets, const QString &holder, int lifetimeMs,
                                 QList<Taken> *taken)
{
    QString error;
    WriteTransaction write(m_engine);
    if (!write.begin(lockOrder(sets, [](const QPair<QString, QString> &set) { return set.first; }), &error))
        return false;
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    RenewalBook book(m_engine);
    QHash<QString, ClientProfile> read; // a client with several sets is read once
    for (qsizetype index = 0; index < sets.size(); ++index) {
        const QString &client = sets.at(index).first;
        const QString &service = sets.at(index).second;
        std::optional<LeaseRows::Row> left;
        const std::optional<bool> busy =
            book.heldByAnother(client, service, holder, now, now + lifetimeMs + kClockSkewMs, &error, &left);
        if (!busy) {
            write.rollback();
            return false;
        }
        if (*busy) {
            (*taken)[index].state = State::Busy;
            continue;
        }
        auto current = read.find(client);
        if (current == read.end()) {
            ClientProfile profile;
            bool exists = false;
            if (!m_engine.readClient(client, &profile, &exists, &error)) {
                write.rollback();
                return false;
            }
            current = read.insert(client, profile);
        }
        if (!noteLeftBehind(book, left, &error) || !book.take(client, service, holder, now + lifetimeMs, &error)) {
            write.rollback();
            return false;
        }
        (*taken)[index].state = State::Taken;
        (*taken)[index].current = current.value();
    }
    return write.commit(&error);
}

bool RenewalLeases::noteLeftBehind(RenewalBook &book, const std::optional<LeaseRows::Row> &left, QString *error)
{
    // Taking over a renewal that never wrote its end: what it sent may have
    // been answered, so the set is in doubt until this renewal writes its
    // own end, and a refusal then can say an answer was lost before it.
    if (!left)
        return true;
    return book.record(left->info.client, left->info.service, RenewalCause::InDoubt, LeaseRows::abandonedText(*left),
                       error);
}

QList<LeaseInfo> RenewalLeases::held(QString *error) const
{
    return RenewalBook(m_engine).heldLeases(QDateTime::currentMSecsSinceEpoch(), error);
}

QList<LeaseInfo> RenewalLeases::abandoned(QString *error) const
{
    return RenewalBook(m_engine).abandonedLeases(QDateTime::currentMSecsSinceEpoch(), error);
}

bool RenewalLeases::release(const QString &client, const QString &service, const QString &holder, QString *error)
{
    // A transaction of its own, so that the lease counter's move is known as
    // this program's.
    return WriteTransaction(m_engine).run(
        {}, [&] { return RenewalBook(m_engine).release(client, service, holder, error); }, error);
}

bool RenewalLeases::finish(const QString &client, const QString &service, const QString &holder,
                           const ClientRewrite::Change &change, ClientList::Update *update, QString *error)
{
    WriteTransaction write(m_engine);
    if (!write.begin({client}, error))
        return false;
    RenewalBook book(m_engine);
    bool held = false;
    if (!book.release(client, service, holder, error, &held)) {
        write.fail(client, error);
        return false;
    }
    if (!held) {
        refusedWithoutLease(client, change, error);
        write.rollback();
        return false;
    }
    switch (ClientRewrite(m_engine, write).apply(client, change, error)) {
        case ClientRewrite::Outcome::Written:
            break;
        case ClientRewrite::Outcome::Refused: {
            // The tokens are not written, but the lease goes: keeping it would only
            // make the next renewer wait for nothing.
            QString ignored;
            write.commit(&ignored);
            return false;
        }
        case ClientRewrite::Outcome::Failed:
            write.rollback();
            return false;
    }
    // The record rides in the same commit: one sync fewer per renewal.
    recordQuietly(book, client, service, RenewalCause::Renewed, QString());
    if (m_list)
        *update = m_list->readBack(m_engine, client);
    return write.commit(error);
}

bool RenewalLeases::refusedWithoutLease(const QString &client, const ClientRewrite::Change &change, QString *error)
{
    // A client or set that went away took its lease with it: that says more
    // than a lost lease, and the change tells it as it would have.
    ClientProfile stored;
    bool exists = false;
    QString refusal;
    if (change && m_engine.readClient(client, &stored, &exists, nullptr) && !change(stored, exists, &refusal)) {
        setError(error, refusal);
        return true;
    }
    setError(error, leaseLostText());
    return false;
}

QString RenewalLeases::leaseLostText()
{
    return tr("Another renewer took this set over after this one's lease ran out (or a new sign-in replaced its "
              "tokens): its newer state stands, and nothing of this renewal was stored");
}

bool RenewalLeases::finishAll(const QList<End> &ends, Written *written, bool *refused, QString *error, bool *leaseLost)
{
    *refused = false;
    WriteTransaction write(m_engine);
    if (!write.begin(lockOrder(ends, [](const End &end) { return end.client; }), error))
        return false;
    RenewalBook book(m_engine);
    for (const End &end : ends) {
        bool held = true;
        if (end.releaseLease && !book.release(end.client, end.service, end.holder, error, &held)) {
            write.fail(end.client, error);
            return false;
        }
        // Fenced in the same transaction: an end whose lease is gone stores
        // nothing, neither tokens nor an outcome over a newer one.
        if (!held) {
            const bool refusal = refusedWithoutLease(end.client, end.change, error);
            write.rollback();
            *refused = refusal;
            if (leaseLost)
                *leaseLost = !refusal;
            return false;
        }
        if (end.change) {
            const ClientRewrite::Outcome outcome = ClientRewrite(m_engine, write).apply(end.client, end.change, error);
            if (outcome != ClientRewrite::Outcome::Written) {
                *refused = outcome == ClientRewrite::Outcome::Refused;
                write.rollback();
                return false;
            }
            if (!written->changed.contains(end.client))
                written->changed.append(end.client);
        }
        if (end.record)
            recordQuietly(book, end.client, end.service, end.cause, end.message);
    }
    // The memory copy takes each written client as read back in the
    // transaction; when one cannot be, everything is read again instead.
    written->piecemeal = m_list != nullptr;
    for (const QString &name : std::as_const(written->changed)) {
        if (!written->piecemeal)
            break;
        ClientList::Update update = m_list->readBack(m_engine, name);
        written->piecemeal = update.ready;
        if (update.ready)
            written->updates.append(std::move(update));
    }
    for (const End &end : ends) {
        if (end.record && !written->changed.contains(end.client) && !written->recorded.contains(end.client))
            written->recorded.append(end.client);
    }
    return write.commit(error);
}

void RenewalLeases::recordQuietly(RenewalBook &book, const QString &client, const QString &service, RenewalCause cause,
                                  const QString &message)
{
    QSqlQuery savepoint(m_engine.database());
    if (savepoint.exec(QStringLiteral("SAVEPOINT renewal_record"))) {
        QString ignored;
        savepoint.exec(book.record(client, service, cause, message, &ignored)
                           ? QStringLiteral("RELEASE SAVEPOINT renewal_record")
                           : QStringLiteral("ROLLBACK TO SAVEPOINT renewal_record"));
    }
}

QList<QPair<QString, QString>> RenewalLeases::storedTokens(const QList<QPair<QString, QString>> &sets,
                                                           QString *error) const
{
    QList<QPair<QString, QString>> tokens(sets.size());
    if (sets.isEmpty())
        return tokens;
    QSqlDatabase database = m_engine.database();
    // One read transaction: one snapshot, and SQLite takes its lock once.
    const bool transaction = database.transaction();
    QSqlQuery query(database);
    query.setForwardOnly(true);
    query.prepare(QStringLiteral("SELECT access_token, refresh_token FROM credentials "
                                 "WHERE client_name = ? AND service_name = ?"));
    for (qsizetype index = 0; index < sets.size(); ++index) {
        query.bindValue(0, sets.at(index).first);
        query.bindValue(1, sets.at(index).second);
        if (!query.exec()) {
            setError(error, tr("Failed to read credential data: %1").arg(m_engine.errorText(query.lastError())));
            break;
        }
        if (query.next())
            tokens[index] = {query.value(0).toString(), query.value(1).toString()};
        query.finish();
    }
    if (transaction)
        database.commit();
    return tokens;
}

} // namespace skills
