#ifndef SKILLS_STOREADDRESS_H
#define SKILLS_STOREADDRESS_H

#include <QCoreApplication>
#include <QString>
#include <QStringList>

namespace skills {

/*! \brief Where a credential store lives: a SQLite file, or a PostgreSQL
 *  database named by a "postgresql://" (or "postgres://") URI as libpq reads
 *  it: postgresql://[user@][host][:port]/dbname[?param=value&...].
 *
 * A value that looks like a URI (a scheme followed by "://") is never taken
 * for a file path. Passwords are refused in the URI: they belong in libpq's
 * password file (~/.pgpass, PGPASSFILE) or PGPASSWORD, never on a command line
 * that other users can list.
 */
class StoreAddress
{
    Q_DECLARE_TR_FUNCTIONS(skills::StoreAddress)

public:
    enum class Kind { File, Postgres };

    /*! Reads \a text; false with a message in \a error when it cannot be used. */
    static bool parse(const QString &text, StoreAddress *address, QString *error);

    Kind kind = Kind::File;
    QString path;  // File: the path as given
    QString user;  // Postgres: empty means libpq's default
    QString host;  // a name, an address, or a socket directory
    int port = -1; // -1: libpq's default
    QString database;
    /*! The URI's other parameters as "key=value" pairs, e.g. sslmode=verify-full. */
    QStringList options;

    /*! The address to pass on: the path, or the URI (which never holds a
     *  password), with only what its reading needs percent-encoded. */
    QString displayText() const;
    /*! The address for people to read in a window or a message: the path, or
     *  the URI with every part decoded (no %xx); not always a valid URI. */
    QString readableText() const;
    /*! readableText() of the address \a location names; \a location itself
     *  when it cannot be read. */
    static QString readable(const QString &location);

    /*! The URI's other parameters with the suite's defaults (a connect
     *  time-out of 10 s, the application name, and waits for a lock or a
     *  statement bounded at 10 s and 60 s unless the URI's "options" sets
     *  them), each value quoted as a libpq connection string requires, joined
     *  by ";" as Qt's PostgreSQL driver takes them. */
    QString connectOptions() const;
};

} // namespace skills

#endif
