/*
 * Keeps a fixed list of SQL texts as statements on one SQLite connection. attach() picks the
 * connection, at() prepares each statement on first use and keeps it, Use resets it after every
 * run, and detach() finalizes them all before the connection closes.
 */
#include "skills/store/sqlitestatements.h"

#include <sqlite3.h>

namespace skills {

SqliteStatements::SqliteStatements(QByteArrayList texts)
    : m_texts(std::move(texts))
    , m_statements(m_texts.size(), nullptr)
{ }

SqliteStatements::~SqliteStatements()
{
    detach();
}

void SqliteStatements::attach(sqlite3 *connection)
{
    // Statements belong to the connection they were prepared on, so the old ones are finalized
    // before switching connections.
    detach();
    m_connection = connection;
}

void SqliteStatements::detach()
{
    for (sqlite3_stmt *&statement : m_statements) {
        sqlite3_finalize(statement);
        statement = nullptr;
    }
    m_connection = nullptr;
}

sqlite3_stmt *SqliteStatements::at(int which)
{
    if (!m_connection)
        return nullptr;
    sqlite3_stmt *&statement = m_statements[which];
    if (!statement) {
        const QByteArray &text = m_texts.at(which);
        // On failure SQLite leaves the slot null, so at() returns null and tries to prepare it
        // again on the next call.
        sqlite3_prepare_v3(m_connection, text.constData(), int(text.size()), SQLITE_PREPARE_PERSISTENT, &statement,
                           nullptr);
    }
    return statement;
}

std::optional<qint64> SqliteStatements::integer(int which)
{
    sqlite3_stmt *query = at(which);
    if (!query)
        return std::nullopt;
    const Use use(query);
    // No row, or an error, gives nullopt. Only the first row's first column is read, and Use
    // resets the statement so the next call starts fresh.
    if (sqlite3_step(query) != SQLITE_ROW)
        return std::nullopt;
    return sqlite3_column_int64(query, 0);
}

QString SqliteStatements::text(sqlite3_stmt *statement, int column)
{
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(statement, column));
    if (!bytes)
        return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(statement, column));
}

SqliteStatements::Use::~Use()
{
    if (m_statement) {
        sqlite3_reset(m_statement);
        sqlite3_clear_bindings(m_statement);
    }
}

} // namespace skills
