#ifndef SKILLS_EMPTYSTOREADVICE_H
#define SKILLS_EMPTYSTOREADVICE_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace skills {

/*! \brief What a program says when the database it has open holds no client
 *  it could show: which file that is, the command that adds a client to that
 *  very file, and whether the suite's other default database holds clients.
 *
 * The programs' defaults differ (some per user, some beside the installed
 * programs), so an operator who set up a client with one program may open an
 * empty file with another. The advice names files and commands exactly, so
 * they can be pasted into a shell.
 *
 * Looking at another database never changes it: it is read only when the
 * file exists, through a read-only connection that creates no file beside it
 * (no log, index or journal) and does no schema work.
 */
class EmptyStoreAdvice
{
    Q_DECLARE_TR_FUNCTIONS(skills::EmptyStoreAdvice)

public:
    /*! Which clients the program lists. */
    enum class Shows {
        AnyClient,
        /*! Only clients with a connected QuickBooks Online account, which
         *  only a sign-in gives; a setup stores app credentials only. */
        QuickBooksConnections,
    };

    /*! The full advice for \a database (a path or a postgresql:// address as
     *  the store names it; a file that is not there is named as missing,
     *  with what creates it), for the program \a program (the name its
     *  "open it with" command uses; empty: the running program's file name).
     *  \a otherDatabases are the files to look into besides; by default the
     *  suite's two default databases. */
    static QString text(Shows shows, const QString &database, const QString &program = QString());
    static QString text(Shows shows, const QString &database, const QString &program,
                        const QStringList &otherDatabases);

    /*! \a word as one word for a POSIX shell: unchanged when it holds only
     *  characters no shell treats specially, else in single quotes. */
    static QString shellQuoted(const QString &word);

    /*! "<program> -c <database>", quoted for a shell. */
    static QString commandFor(const QString &program, const QString &database);

    /*! What clientsInFile() gives for a file that did not answer within a
     *  fraction of a second (a recursive view, say). */
    static constexpr int TooSlow = -2;
    /*! How many clients the SQLite file at \a path holds (with a set of
     *  \a serviceKey, when given), read without writing anything; -1 when
     *  the file is missing or cannot be read that way, TooSlow when it did
     *  not answer in time. */
    static int clientsInFile(const QString &path, const QString &serviceKey = QString());

    /*! The suite's two default databases: the per-user one and the one beside
     *  the installed programs. */
    static QStringList defaultDatabases();
};

} // namespace skills

#endif
