/*
 * Each change to a set's renewal record is one write transaction, with the statements from
 * RenewalBook passed in as a callback through write(). Reads build a fresh RenewalBook and query
 * it without opening a transaction of their own.
 */
#include "skills/store/renewallog.h"

#include "skills/store/renewalbook.h"
#include "skills/store/writetransaction.h"

namespace skills {

RenewalLog::RenewalLog(StoreEngine &engine)
    : m_engine(engine)
{ }

bool RenewalLog::record(const QString &client, const QString &service, RenewalCause cause, const QString &message,
                        QString *error)
{
    // The lambda captures error by reference, so a failure inside the book and one from the
    // transaction report through the same pointer.
    return write(
        client, [&](RenewalBook &book) { return book.record(client, service, cause, message, error); }, error);
}

bool RenewalLog::clearTemporaryFailure(const QString &client, const QString &service, QString *error)
{
    return write(
        client, [&](RenewalBook &book) { return book.clearTemporaryFailure(client, service, error); }, error);
}

bool RenewalLog::forget(const QString &client, const QString &service, QString *error)
{
    return write(
        client, [&](RenewalBook &book) { return book.forget(client, service, error); }, error);
}

QList<RenewalRecord> RenewalLog::lastRenewals(QString *error) const
{
    return RenewalBook(m_engine).lastRenewals(error);
}

QHash<QPair<QString, QString>, QDateTime> RenewalLog::refreshTokenTimes(QString *error) const
{
    return RenewalBook(m_engine).refreshTokenTimes(error);
}

bool RenewalLog::write(const QString &client, const std::function<bool(RenewalBook &)> &change, QString *error)
{
    RenewalBook book(m_engine);
    // The book outlives the transaction call; run gets only this client's name in its list.
    return WriteTransaction(m_engine).run(
        {client}, [&] { return change(book); }, error);
}

} // namespace skills
