#ifndef SKILLS_SQLITESTATEMENTS_H
#define SKILLS_SQLITESTATEMENTS_H

#include <QByteArrayList>
#include <QList>
#include <QString>

#include <optional>

struct sqlite3;
struct sqlite3_stmt;

namespace skills {

/*! \brief Statements kept prepared on the SQLite driver's connection while
 *  it is open, for the reads that run after every change and so must not be
 *  prepared anew each time.
 *
 * They must be finalized before the connection closes: detach() does.
 */
class SqliteStatements
{
public:
    /*! \a texts holds each statement's SQL at its number. */
    explicit SqliteStatements(QByteArrayList texts);
    ~SqliteStatements();
    SqliteStatements(const SqliteStatements &) = delete;
    SqliteStatements &operator=(const SqliteStatements &) = delete;

    /*! Prepares on \a connection from now on (null: nothing is prepared). */
    void attach(sqlite3 *connection);
    /*! Finalizes every statement and forgets the connection. */
    void detach();
    sqlite3 *connection() const { return m_connection; }

    /*! Statement \a which, prepared on first use; null without a connection
     *  or when it cannot be prepared. Every use ends in a Use. */
    sqlite3_stmt *at(int which);
    /*! The first column of the one row statement \a which gives. */
    std::optional<qint64> integer(int which);

    /*! Column \a column of the current row; NULL reads as the empty string,
     *  as through the driver. */
    static QString text(sqlite3_stmt *statement, int column);

    /*! Resets a kept statement when it goes: until then it holds its read
     *  lock. */
    class Use
    {
    public:
        explicit Use(sqlite3_stmt *statement)
            : m_statement(statement)
        { }
        ~Use();
        Use(const Use &) = delete;
        Use &operator=(const Use &) = delete;

    private:
        sqlite3_stmt *m_statement;
    };

private:
    QByteArrayList m_texts;
    QList<sqlite3_stmt *> m_statements;
    sqlite3 *m_connection = nullptr;
};

} // namespace skills

#endif
