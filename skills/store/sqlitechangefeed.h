#ifndef SKILLS_SQLITECHANGEFEED_H
#define SKILLS_SQLITECHANGEFEED_H

#include "skills/store/sqlitestatements.h"
#include "skills/store/storeengine.h"

#include <QList>
#include <QPair>

#include <optional>

struct sqlite3;

namespace skills {

/*! \brief The change feed of a SQLite file, as one connection follows it:
 *  which revision of it the store's list belongs to, which later revisions
 *  are this connection's own, and what others changed since.
 *
 * Triggers move a revision counter and record the client changed on every
 * change of the clients, their renewal records or the API key; leases move
 * a counter of their own. SQLite's data_version tells, without reading the
 * file, that another connection committed anything at all.
 */
class SqliteChangeFeed
{
public:
    SqliteChangeFeed();

    /*! Follows the feed on \a connection (the driver's) from now on. */
    void attach(sqlite3 *connection);
    /*! Before the connection closes: forgets it and everything seen. */
    void detach();

    /*! Whether the file holds the feed's tables and every trigger that
     *  fills it. */
    bool isInFile();
    /*! Makes the revision counter, the feed and their triggers unless they
     *  are there. False when the file has none and cannot take them, e.g.
     *  when \a readOnly. */
    bool ensure(bool readOnly);
    /*! Whether the feed was found or made by the last ensure(). */
    bool present() const { return m_feed; }

    /*! Where the file stands; read inside a read transaction, it belongs to
     *  exactly the rows read in it. */
    struct Point
    {
        std::optional<qint64> version;
        std::optional<qint64> revision;
        std::optional<qint64> leases;
    };
    Point now();
    /*! The list was read at \a point: changes are counted from there. */
    void listReadAt(const Point &point);
    /*! The list was read without a point: every change counts as unknown. */
    void listReadBlind() { m_seenVersion.reset(); }
    /*! Before a new list is read: no own revision is pending any more. */
    void forgetOwnWrites() { m_ownRevisions.clear(); }
    /*! Whether this write's changes can be told from others' made before it. */
    bool tellsOwnWrite() const { return m_feed && m_seenRevision && m_writeStart; }

    /*! Around a write transaction of this connection, as in StoreEngine. */
    void writeStarted();
    void aboutToCommit();
    void writeCommitted();
    void writeAbandoned();

    /*! Whether another connection committed anything since the last look. */
    bool othersChanged();
    /*! Others' changes after the list's revision, without this connection's
     *  own, as StoreEngine::readChanges() defines them. */
    StoreEngine::FeedAnswer readChanges(StoreEngine::Changes *changes);

private:
    enum Statement { DataVersion, Revision, LeaseRevision, FeedAfter };

    /*! Moves whenever another connection commits anything to the file; this
     *  connection's own commits leave it as it is. */
    std::optional<qint64> dataVersion();
    /*! Moves whenever anyone changes the clients or the API key; empty when
     *  the file has no revision counter. */
    std::optional<qint64> revision();
    /*! Drops what every store has long read, now and then. */
    void prune();
    /*! Reads the feed's rows after the list's revision through \a head. */
    StoreEngine::FeedAnswer readRows(qint64 head, StoreEngine::Changes *changes);

    SqliteStatements m_statements;
    bool m_feed = false; // the file has the feed and all its triggers
    // What the file looked like when the store's list last mirrored it; the
    // revision is the feed's point the list belongs to.
    std::optional<qint64> m_seenVersion;
    std::optional<qint64> m_seenRevision;
    std::optional<qint64> m_seenLeases;
    // Revisions (after, through] this connection's writes made past the
    // list's point while others' changes before them were still unread.
    QList<QPair<qint64, qint64>> m_ownRevisions;
    std::optional<qint64> m_writeStart; // the revision the own write began at
    std::optional<qint64> m_writeEnd;   // and the one it ends at
};

} // namespace skills

#endif
