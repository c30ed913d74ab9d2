#include "skills/store/storeaddress.h"

#include <QRegularExpression>
#include <QUrl>
#include <QUrlQuery>

namespace skills {

namespace {

// libpq's connection keywords are lower-case words with underscores; anything
// else in a query would reach the connection string unchecked.
bool isKeyword(const QString &key)
{
    static const QRegularExpression shape(QStringLiteral("^[a-z_]+$"));
    return shape.match(key).hasMatch();
}

// Keywords whose value is a password; a URI is shown in windows and logs and
// lies on command lines, so a password never travels in one.
bool isPasswordKeyword(const QString &key)
{
    return key == QLatin1String("password") || key == QLatin1String("sslpassword");
}

// A connection string value in single quotes, with the two characters libpq
// treats specially inside them escaped: a space or "=" in a value then stays
// part of it instead of starting another keyword.
QString quoted(QString value)
{
    value.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    value.replace(QLatin1Char('\''), QLatin1String("\\'"));
    return QLatin1Char('\'') + value + QLatin1Char('\'');
}

} // namespace

bool StoreAddress::parse(const QString &text, StoreAddress *address, QString *error)
{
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
    result.port = url.port(-1);
    result.database = url.path(QUrl::FullyDecoded).mid(1);
    if (result.database.isEmpty() || result.database.contains(QLatin1Char('/'))) {
        *error = tr("The credential store URI must name one database, as in postgresql://host/dbname");
        return false;
    }
    const QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
    for (const auto &item : items) {
        if (!isKeyword(item.first) || isPasswordKeyword(item.first)) {
            *error = tr("The credential store URI has a parameter that cannot be used: %1").arg(item.first);
            return false;
        }
        // Qt's driver turns every ";" of its options into a space before
        // libpq reads them, which would split the value.
        if (item.second.contains(QLatin1Char(';'))) {
            *error =
                tr("The credential store URI's parameter %1 holds a \";\", which cannot be passed on").arg(item.first);
            return false;
        }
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
            result.options.append(item.first + QLatin1Char('=') + item.second);
        }
    }
    *address = result;
    return true;
}

QString StoreAddress::connectOptions() const
{
    QStringList parts;
    QStringList given;
    QString serverOptions;
    for (const QString &option : options) {
        const QString key = option.section(QLatin1Char('='), 0, 0);
        const QString value = option.section(QLatin1Char('='), 1);
        given.append(key);
        if (key == QLatin1String("options"))
            serverOptions = value;
        else if (key != QLatin1String("client_encoding"))
            parts.append(key + QLatin1Char('=') + quoted(value));
    }
    // The server's words in UTF-8 from the first message on, the refusal of a
    // connection included: the driver reads them as UTF-8 (or as the locale's
    // encoding before it is connected), so any other encoding would come out
    // as broken characters.
    parts.append(QStringLiteral("client_encoding='UTF8'"));
    if (!given.contains(QLatin1String("connect_timeout")))
        parts.append(QStringLiteral("connect_timeout='10'"));
    if (!given.contains(QLatin1String("application_name")))
        parts.append(QStringLiteral("application_name='tallyforge'"));
    // A lock another session holds, or a statement that never ends, must not
    // hang a window or a timer run. The server takes the last of repeated
    // settings, so the URI's own "options" come after these and win.
    QString server = QStringLiteral("-c lock_timeout=10s -c statement_timeout=60s");
    if (!serverOptions.isEmpty())
        server += QLatin1Char(' ') + serverOptions;
    parts.append(QStringLiteral("options=") + quoted(server));
    return parts.join(QLatin1Char(';'));
}

QString StoreAddress::displayText() const
{
    if (kind == Kind::File)
        return path;
    // Only what would change the URI's reading is encoded, so a socket
    // directory or a certificate path reads as typed ("host=/run/postgresql").
    const auto encoded = [](const QString &part, const QByteArray &keep) {
        return QString::fromUtf8(QUrl::toPercentEncoding(part, keep));
    };
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += encoded(user, QByteArray()) + QLatin1Char('@');
    const bool socketDirectory = host.startsWith(QLatin1Char('/'));
    if (!socketDirectory)
        text += host;
    if (port >= 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + encoded(database, QByteArray());
    QStringList query;
    if (socketDirectory)
        query.append(QStringLiteral("host=") + encoded(host, QByteArrayLiteral("/:@,")));
    for (const QString &option : options)
        query.append(option.section(QLatin1Char('='), 0, 0) + QLatin1Char('=')
                     + encoded(option.section(QLatin1Char('='), 1), QByteArrayLiteral("/:@=,")));
    if (!query.isEmpty())
        text += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return text;
}

QString StoreAddress::readableText() const
{
    if (kind == Kind::File)
        return path;
    QString text = QStringLiteral("postgresql://");
    if (!user.isEmpty())
        text += user + QLatin1Char('@');
    const bool socketDirectory = host.startsWith(QLatin1Char('/'));
    if (!socketDirectory)
        text += host;
    if (port >= 0)
        text += QLatin1Char(':') + QString::number(port);
    text += QLatin1Char('/') + database;
    QStringList query;
    if (socketDirectory)
        query.append(QStringLiteral("host=") + host);
    query += options;
    if (!query.isEmpty())
        text += QLatin1Char('?') + query.join(QLatin1Char('&'));
    return text;
}

QString StoreAddress::readable(const QString &location)
{
    StoreAddress address;
    QString error;
    if (!parse(location, &address, &error))
        return location;
    return address.readableText();
}

} // namespace skills
