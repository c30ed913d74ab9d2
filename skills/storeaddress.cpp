#include "skills/storeaddress.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace skills {

namespace {

// libpq's connection keywords are lower-case words with underscores; anything
// else in a query would reach the connection string unchecked.
bool isKeyword(const QString &key)
{
    // For example "sslmode" passes; "sslMode" and "ssl-mode" are refused.
    static const QRegularExpression shape(QStringLiteral("^[a-z_]+$"));
    return shape.match(key).hasMatch();
}

} // namespace

bool StoreAddress::parse(const QString &text, StoreAddress *address, QString *error)
{
    // A scheme followed by "://": "/var/db/store.sqlite" and "C:\data\store.db" both fail this
    // test, so they are file paths.
    static const QRegularExpression uriShape(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
    StoreAddress result;
    if (!uriShape.match(text).hasMatch()) {
        result.kind = Kind::File;
        result.path = text;
        *address = result;
        return true;
    }

    const QUrl url(text, QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    // The scheme is checked before validity, so another scheme gets its own message;
    // RemovePassword keeps any password out of it.
    if (scheme != QLatin1String("postgresql") && scheme != QLatin1String("postgres")) {
        *error = tr("Unsupported credential store address %1: use a file path or a postgresql:// URI")
                     .arg(url.toDisplayString(QUrl::RemovePassword));
        return false;
    }
    if (!url.isValid()) {
        *error = tr("The credential store URI is not valid: %1").arg(url.errorString());
        return false;
    }
    if (!url.password().isEmpty()) {
        *error = tr("The credential store URI must not hold a password: put it in ~/.pgpass "
                    "(or the file PGPASSFILE names) or in PGPASSWORD");
        return false;
    }
    result.kind = Kind::Postgres;
    result.user = url.userName(QUrl::FullyDecoded);
    result.host = url.host(QUrl::FullyDecoded);
    // -1 when the URI gives no port; displayText() then leaves the port out.
    result.port = url.port(-1);
    // Drops the leading slash. "/ledger" gives "ledger"; "/a/b" keeps a slash and no path leaves
    // it empty, and both are refused.
    result.database = url.path(QUrl::FullyDecoded).mid(1);
    if (result.database.isEmpty() || result.database.contains(QLatin1Char('/'))) {
        *error = tr("The credential store URI must name one database, as in postgresql://host/dbname");
        return false;
    }
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!isKeyword(item.first) || item.first == QLatin1String("password")) {
            *error = tr("The credential store URI has a parameter that cannot be used: %1").arg(item.first);
            return false;
        }
        // Later items win over the URI's parts and earlier items. For example
        // ?host=/run/postgresql gives a socket directory that could not stand in the URI's host.
        if (item.first == QLatin1String("host")) {
            result.host = item.second;
        } else if (item.first == QLatin1String("port")) {
            bool ok = false;
            result.port = item.second.toInt(&ok);
            if (!ok) {
                *error = tr("The credential store URI has a port that is not a number: %1").arg(item.second);
                return false;
            }
        } else if (item.first == QLatin1String("user")) {
            result.user = item.second;
        } else if (item.first == QLatin1String("dbname")) {
            result.database = item.second;
        } else {
            // Kept unparsed as "key=value"; displayText() splits it again at the first '='.
            result.options.append(item.first + QLatin1Char('=') + item.second);
        }
    }
    *address = result;
    return true;
}

QString StoreAddress::displayText() const
{
    if (kind == Kind::File)
        return path;
    const auto encoded = [](const QString &part) { return QString::fromUtf8(QUrl::toPercentEncoding(part)); };
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += encoded(user) + QLatin1Char('@');
    // A host starting with '/' is a socket directory, which cannot be written as a URI host. It
    // goes into the query as host= instead, percent-encoded.
    const bool socketDirectory = host.startsWith(QLatin1Char('/'));
    if (!socketDirectory)
        text += host;
    if (port >= 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + encoded(database);
    QStringList query;
    if (socketDirectory)
        query.append(QStringLiteral("host=") + encoded(host));
    for (const QString &option : options)
        query.append(option.section(QLatin1Char('='), 0, 0) + QLatin1Char('=') + encoded(option.section(QLatin1Char('='), 1)));
    if (!query.isEmpty())
        text += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return text;
}

} // namespace skills
