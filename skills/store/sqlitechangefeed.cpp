#include "skills/store/sqlitechangefeed.h"

#include <sqlite3.h>

#include <algorithm>
#include <iterator>

namespace skills {

namespace {

// The revision moves inside the writer's own transaction, so a reader that
// sees new rows also sees the new revision. Row triggers: a statement that
// changes nothing moves nothing. Each change of a client's rows, of a set's
// renewal record or token receipt, or of the API key moves the revision by
// one and leaves a row in the feed under the new revision, naming the
// client: an open store re-reads only the clients named after the revision
// its list belongs to, and a revision without its row (a gap) says the feed
// cannot be trusted that far back. The triggers on the credentials and the
// API key keep the names earlier versions gave them, so that those, which
// look for them by name, leave them alone. Leases move a counter of their
// own: a commit that moved neither counter was made without the triggers.
const char *const kFeedTriggers[] = {
    "credentials_revision_insert", "credentials_revision_update", "credentials_revision_delete",
    "api_keys_revision_insert",    "api_keys_revision_update",    "api_keys_revision_delete",
    "renewal_log_feed_insert",     "renewal_log_feed_update",     "renewal_log_feed_delete",
    "token_receipts_feed_insert",  "token_receipts_feed_update",  "token_receipts_feed_delete",
    "renewal_leases_feed_insert",  "renewal_leases_feed_update",  "renewal_leases_feed_delete",
};

QByteArray feedObjectsQuery()
{
    QByteArrayList names;
    for (const char *name : kFeedTriggers)
        names.append(QByteArray("'") + name + '\'');
    // A trigger of the right name that does not write the feed is one an
    // earlier version made.
    return "SELECT COUNT(*) FROM sqlite_master WHERE (type = 'table' AND name IN ('store_revision', "
           "'store_changes', 'store_lease_revision')) OR (type = 'trigger' AND name IN ("
        + names.join(", ") + ") AND (sql LIKE '%store_changes%' OR sql LIKE '%store_lease_revision%'))";
}
const int kFeedObjectCount = 3 + int(std::size(kFeedTriggers));

QByteArray feedRow(const char *name, const char *kind, const char *onlyIf = "1")
{
    return QByteArray("UPDATE store_revision SET revision = revision + 1 WHERE id = 1 AND ") + onlyIf
        + "; INSERT OR REPLACE INTO store_changes (revision, client_name, kind, changed_at) SELECT revision, " + name
        + ", '" + kind + "', CAST(strftime('%s', 'now') AS INTEGER) FROM store_revision WHERE id = 1 AND " + onlyIf
        + ";";
}

QByteArray feedSchema()
{
    QByteArray sql = "BEGIN IMMEDIATE;"
                     "CREATE TABLE IF NOT EXISTS store_revision ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "revision INTEGER NOT NULL);"
                     "INSERT OR IGNORE INTO store_revision (id, revision) VALUES (1, 0);"
                     "CREATE TABLE IF NOT EXISTS store_changes ( revision INTEGER PRIMARY KEY, client_name TEXT, "
                     "kind TEXT NOT NULL, changed_at INTEGER NOT NULL);"
                     "CREATE TABLE IF NOT EXISTS store_lease_revision ( id INTEGER PRIMARY KEY CHECK (id = 1), "
                     "revision INTEGER NOT NULL);"
                     "INSERT OR IGNORE INTO store_lease_revision (id, revision) VALUES (1, 0);";
    for (const char *name : kFeedTriggers)
        sql += QByteArray("DROP TRIGGER IF EXISTS ") + name + ';';
    const struct
    {
        const char *prefix;
        const char *table;
        const char *kind;
    } tables[] = {{"credentials_revision", "credentials", "client"},
                  {"api_keys_revision", "api_keys", "key"},
                  {"renewal_log_feed", "renewal_log", "renewal"},
                  {"token_receipts_feed", "token_receipts", "renewal"}};
    for (const auto &t : tables) {
        const bool named = qstrcmp(t.kind, "key") != 0;
        const QByteArray head = QByteArray("CREATE TRIGGER ") + t.prefix;
        sql += head + "_insert AFTER INSERT ON " + t.table + " BEGIN "
            + feedRow(named ? "NEW.client_name" : "NULL", t.kind) + " END;";
        sql += head + "_update AFTER UPDATE ON " + t.table + " BEGIN "
            + feedRow(named ? "NEW.client_name" : "NULL", t.kind)
            + (named ? feedRow("OLD.client_name", t.kind, "OLD.client_name IS NOT NEW.client_name") : QByteArray())
            + " END;";
        sql += head + "_delete AFTER DELETE ON " + t.table + " BEGIN "
            + feedRow(named ? "OLD.client_name" : "NULL", t.kind) + " END;";
    }
    for (const char *event : {"insert", "update", "delete"}) {
        sql += QByteArray("CREATE TRIGGER renewal_leases_feed_") + event + " AFTER " + QByteArray(event).toUpper()
            + " ON renewal_leases BEGIN UPDATE store_lease_revision SET revision = revision + 1 WHERE id = 1; END;";
    }
    return sql + "COMMIT;";
}

} // namespace

SqliteChangeFeed::SqliteChangeFeed()
    : m_statements({"PRAGMA data_version", "SELECT revision FROM store_revision WHERE id = 1",
                    "SELECT revision FROM store_lease_revision WHERE id = 1",
                    "SELECT revision, client_name, kind FROM store_changes WHERE revision > ? ORDER BY revision"})
{ }

void SqliteChangeFeed::attach(sqlite3 *connection)
{
    detach();
    m_statements.attach(connection);
}

void SqliteChangeFeed::detach()
{
    m_statements.detach();
    m_feed = false;
    m_seenVersion.reset();
    m_seenRevision.reset();
    m_seenLeases.reset();
    m_ownRevisions.clear();
    m_writeStart.reset();
    m_writeEnd.reset();
}

bool SqliteChangeFeed::isInFile()
{
    sqlite3 *connection = m_statements.connection();
    if (!connection)
        return false;
    sqlite3_stmt *count = nullptr;
    bool present = false;
    if (sqlite3_prepare_v2(connection, feedObjectsQuery().constData(), -1, &count, nullptr) == SQLITE_OK
        && sqlite3_step(count) == SQLITE_ROW)
        present = sqlite3_column_int(count, 0) == kFeedObjectCount;
    sqlite3_finalize(count);
    return present;
}

bool SqliteChangeFeed::ensure(bool readOnly)
{
    // Checked first so that opening a file that has it writes nothing.
    m_feed = isInFile();
    sqlite3 *connection = m_statements.connection();
    if (m_feed || readOnly || !connection)
        return m_feed;
    if (sqlite3_exec(connection, feedSchema().constData(), nullptr, nullptr, nullptr) == SQLITE_OK) {
        m_feed = true;
        return true;
    }
    if (!sqlite3_get_autocommit(connection))
        sqlite3_exec(connection, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
}

std::optional<qint64> SqliteChangeFeed::dataVersion()
{
    return m_statements.integer(DataVersion);
}

std::optional<qint64> SqliteChangeFeed::revision()
{
    return m_statements.integer(Revision);
}

SqliteChangeFeed::Point SqliteChangeFeed::now()
{
    return Point{dataVersion(), revision(), m_statements.integer(LeaseRevision)};
}

void SqliteChangeFeed::listReadAt(const Point &point)
{
    m_seenVersion = point.version;
    m_seenRevision = point.revision;
    m_seenLeases = point.leases;
}

void SqliteChangeFeed::writeStarted()
{
    // Nobody else can commit until this transaction ends (it holds the write
    // lock, or a read snapshot its writes must be based on), so the revisions
    // after this one that it leaves behind are its own.
    m_writeStart = m_feed ? revision() : std::nullopt;
    m_writeEnd.reset();
}

void SqliteChangeFeed::aboutToCommit()
{
    if (!m_writeStart)
        return;
    m_writeEnd = revision();
    if (!m_writeEnd || *m_writeEnd == *m_writeStart)
        return;
    // Now and then, when the revision passes a multiple of 512, the writer
    // drops what every store has long read: cheap, and in a transaction that
    // holds the write lock anyway.
    if (*m_writeStart / 512 != *m_writeEnd / 512)
        prune();
}

void SqliteChangeFeed::prune()
{
    sqlite3_stmt *prune = nullptr;
    if (sqlite3_prepare_v2(m_statements.connection(),
                           "DELETE FROM store_changes WHERE revision <= ? AND changed_at < "
                           "CAST(strftime('%s', 'now') AS INTEGER) - ?",
                           -1, &prune, nullptr)
        == SQLITE_OK) {
        sqlite3_bind_int64(prune, 1, *m_writeEnd - StoreEngine::kFeedKeptRevisions);
        sqlite3_bind_int64(prune, 2, StoreEngine::kFeedKeptSeconds);
        sqlite3_step(prune);
    }
    sqlite3_finalize(prune);
}

void SqliteChangeFeed::writeCommitted()
{
    const std::optional<qint64> start = std::exchange(m_writeStart, std::nullopt);
    const std::optional<qint64> end = std::exchange(m_writeEnd, std::nullopt);
    if (start && end && *end > *start && m_seenRevision) {
        if (*start == *m_seenRevision)
            m_seenRevision = end; // nobody else wrote since the list's point
        else
            m_ownRevisions.append({*start, *end});
    }
    // When nobody else committed since the last look, whatever moved the
    // lease counter since was this connection.
    const std::optional<qint64> version = dataVersion();
    if (version && version == m_seenVersion)
        m_seenLeases = m_statements.integer(LeaseRevision);
}

void SqliteChangeFeed::writeAbandoned()
{
    m_writeStart.reset();
    m_writeEnd.reset();
}

bool SqliteChangeFeed::othersChanged()
{
    // data_version costs no read of the file's pages and moves only when
    // another connection committed something.
    const std::optional<qint64> version = dataVersion();
    return !version || version != m_seenVersion;
}

StoreEngine::FeedAnswer SqliteChangeFeed::readChanges(StoreEngine::Changes *changes)
{
    using FeedAnswer = StoreEngine::FeedAnswer;
    const std::optional<qint64> version = dataVersion();
    if (!version)
        return FeedAnswer::Unknown;
    const std::optional<qint64> head = revision();
    if (!m_feed || !m_seenRevision || !head) {
        // Without the feed: something changed when the revision moved, or,
        // without a revision either, whenever anything was committed.
        if (head ? head == m_seenRevision : version == m_seenVersion) {
            m_seenVersion = version;
            return FeedAnswer::Nothing;
        }
        return FeedAnswer::Unknown;
    }
    const std::optional<qint64> leases = m_statements.integer(LeaseRevision);
    // This connection's own writes right after the list's point need no read.
    std::sort(m_ownRevisions.begin(), m_ownRevisions.end());
    while (!m_ownRevisions.isEmpty() && m_ownRevisions.first().first <= *m_seenRevision) {
        m_seenRevision = std::max(*m_seenRevision, m_ownRevisions.first().second);
        m_ownRevisions.removeFirst();
    }
    if (*head == *m_seenRevision) {
        // The file changed, the feed did not: a lease, or a write that went
        // past the triggers.
        if (version == m_seenVersion || (leases && leases != m_seenLeases)) {
            m_seenVersion = version;
            m_seenLeases = leases;
            return FeedAnswer::Nothing;
        }
        return FeedAnswer::Unknown;
    }
    if (*head < *m_seenRevision)
        return FeedAnswer::Unknown; // the counter was reset: another file
    const FeedAnswer answer = readRows(*head, changes);
    if (answer != FeedAnswer::Unknown) {
        m_seenVersion = version;
        m_seenLeases = leases;
    }
    return answer;
}

StoreEngine::FeedAnswer SqliteChangeFeed::readRows(qint64 head, StoreEngine::Changes *changes)
{
    using FeedAnswer = StoreEngine::FeedAnswer;
    sqlite3_stmt *query = m_statements.at(FeedAfter);
    if (!query)
        return FeedAnswer::Unknown;
    const SqliteStatements::Use use(query);
    sqlite3_bind_int64(query, 1, *m_seenRevision);
    qint64 expected = *m_seenRevision + 1;
    int status;
    while ((status = sqlite3_step(query)) == SQLITE_ROW) {
        const qint64 at = sqlite3_column_int64(query, 0);
        // A revision without its row: pruned, or moved by something that
        // wrote no row.
        if (at != expected)
            return FeedAnswer::Unknown;
        ++expected;
        const bool own =
            std::any_of(m_ownRevisions.cbegin(), m_ownRevisions.cend(),
                        [at](const QPair<qint64, qint64> &range) { return at > range.first && at <= range.second; });
        if (own)
            continue;
        if (!changes->take(SqliteStatements::text(query, 2), SqliteStatements::text(query, 1)))
            return FeedAnswer::Unknown;
    }
    if (status != SQLITE_DONE || expected <= head)
        return FeedAnswer::Unknown;
    m_seenRevision = expected - 1;
    m_ownRevisions.removeIf([this](const QPair<qint64, qint64> &range) { return range.second <= *m_seenRevision; });
    changes->clients.removeDuplicates();
    changes->renewals.removeDuplicates();
    return changes->clients.isEmpty() && changes->renewals.isEmpty() && !changes->apiKey ? FeedAnswer::Nothing
                                                                                         : FeedAnswer::Some;
}

} // namespace skills
