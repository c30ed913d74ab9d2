/*
 * Shared helpers for the tallyforge tests. They build credential sets, parse the tool's output
 * (the status document and renew's summary line), and provide a rotating-token handler for
 * StandInServer. setUpFixture() must run before the other fixture methods, since they use m_db and
 * m_server. seed(), stored() and record() each open their own CredentialStore on the file and let
 * it go on return, so data passes through the file as another program would write or read it.
 */
#include "tests/tallyforge/tallyforgefixture.h"

#include "skills/store/credentialstore.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTest>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::ServiceCredential;

ServiceCredential connectedSet(const QString &tag, qint64 expiresInSeconds)
{
    ServiceCredential set;
    set.clientId = QStringLiteral("fake-client-id-") + tag;
    set.clientSecret = QStringLiteral("fake-client-secret-") + tag;
    // Tokens end in "-0": tag "a" gives "fake-refresh-a-0", which RotatingTokens splits into
    // prefix "fake-refresh-a" and generation 0, matching its starting live generation.
    set.refreshToken = QStringLiteral("fake-refresh-") + tag + QStringLiteral("-0");
    set.accessToken = QStringLiteral("fake-access-") + tag + QStringLiteral("-0");
    // A negative expiresInSeconds gives an access token that has already expired.
    set.expiresAt = QDateTime::currentDateTimeUtc().addSecs(expiresInSeconds).toString(Qt::ISODate);
    return set;
}

QJsonObject statusEntry(const QByteArray &document, const QString &client, const QString &service)
{
    // Matching is exact and case-sensitive; the first match wins, and a missing entry or an
    // unparsable document gives an empty object.
    for (const QJsonValue &set : QJsonDocument::fromJson(document).object().value(QStringLiteral("sets")).toArray()) {
        const QJsonObject entry = set.toObject();
        if (entry.value(QStringLiteral("client")).toString() == client
            && entry.value(QStringLiteral("service")).toString() == service)
            return entry;
    }
    return QJsonObject();
}

QList<int> renewSummary(const QByteArray &out)
{
    // The summary must be the last line and end in a newline, for example "renewed 2, failed 1 (1
    // need a person), skipped 0\n", which yields {2, 1, 1, 0}.
    static const QRegularExpression form(
        QStringLiteral("\\nrenewed (\\d+), failed (\\d+) \\((\\d+) need a person\\), skipped (\\d+)\\n$"));
    // The prepended newline lets output that is only the summary line still match the pattern's
    // leading "\n".
    const QRegularExpressionMatch match = form.match(QLatin1Char('\n') + QString::fromUtf8(out));
    if (!match.hasMatch())
        return {};
    return {match.captured(1).toInt(), match.captured(2).toInt(), match.captured(3).toInt(), match.captured(4).toInt()};
}

RotatingTokens::RotatingTokens(int delayMs, bool grace)
    : m_delayMs(delayMs)
    , m_grace(grace)
{ }

StandInServer::Handler RotatingTokens::handler()
{
    return [this](const StandInServer::Request &request) {
        // The refresh token is read from a JSON body first, then from a form-encoded body.
        QString asked = request.json().value(QStringLiteral("refresh_token")).toString();
        if (asked.isEmpty())
            asked = request.formBody().queryItemValue(QStringLiteral("refresh_token"), QUrl::FullyDecoded);
        // Everything before the last '-' is the prefix: "fake-refresh-a-3" gives prefix
        // "fake-refresh-a" and generation 3; a non-numeric generation reads as 0.
        const QString prefix = asked.section(QLatin1Char('-'), 0, -2);
        const int generation = asked.section(QLatin1Char('-'), -1).toInt();
        StandInServer::Reply reply;
        // A prefix never granted before starts at generation 0.
        const int live = m_live.value(prefix, 0);
        // With grace, live 2 accepts generation 1 as well as 2, and either one advances live to 3
        // and issues "<prefix>-3".
        if (prefix.isEmpty() || (generation != live && !(m_grace && generation + 1 == live))) {
            ++m_refusals;
            reply = StandInServer::Reply::json(400, {{QStringLiteral("error"), QStringLiteral("invalid_grant")}});
        } else {
            ++m_grants[prefix];
            m_live[prefix] = live + 1;
            reply = StandInServer::Reply::json(
                200,
                {{QStringLiteral("access_token"), QStringLiteral("fake-new-access-%1").arg(live + 1)},
                 {QStringLiteral("refresh_token"), QStringLiteral("%1-%2").arg(prefix).arg(live + 1)},
                 {QStringLiteral("expires_in"), 1800},
                 {QStringLiteral("token_type"), QStringLiteral("Bearer")}});
        }
        // The delay applies to refusals as well as grants.
        reply.delayMs = m_delayMs;
        return reply;
    };
}

QString RotatingTokens::liveToken(const QString &prefix) const
{
    // An unseen prefix gives "<prefix>-0", the token connectedSet issues.
    return QStringLiteral("%1-%2").arg(prefix).arg(m_live.value(prefix));
}

void TallyforgeFixture::setUpFixture()
{
    m_services.reset();
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_db = m_dir->filePath(QStringLiteral("credentials.sqlite"));
    m_server = std::make_unique<StandInServer>();
    // With no port given, start() listens on a free one, so the URLs come from baseUrl().
    QVERIFY(m_server->start());
}

QString TallyforgeFixture::endpointsSetting() const
{
    if (m_services)
        return m_services->endpoints();
    // The Xero API, when set, is another server than the stand-ins.
    const QString base = m_server->baseUrl();
    const QString xeroApi = m_xeroApi.isEmpty() ? base + QStringLiteral("/xero-api") : m_xeroApi;
    return QStringLiteral("xero-token=%1/xero/token;xero-api=%2;qbo-api=%1/v3/company;"
                          "broker=%1/v1/broker;deputy-loopback=1")
        .arg(base, xeroApi);
}

void TallyforgeFixture::seed(const QList<ClientProfile> &clients, const QString &database)
{
    CredentialStore store;
    QString error;
    // An empty database argument means the fixture's own file m_db.
    QVERIFY2(store.loadFromFile(database.isEmpty() ? m_db : database, &error), qPrintable(error));
    for (const ClientProfile &client : clients)
        QVERIFY2(store.addOrUpdateClient(client, &error), qPrintable(error));
}

QList<ClientProfile> TallyforgeFixture::stored(const QString &database) const
{
    CredentialStore store;
    // A file that fails to open gives an empty list, the same result as a store with no clients.
    if (!store.loadFromFile(database.isEmpty() ? m_db : database, nullptr))
        return {};
    return store.clients();
}

bool TallyforgeFixture::rawSql(const QString &statement)
{
    bool ok = false;
    {
        // The named connection "raw" leaves the default connection alone. The inner scope destroys
        // the database and query handles before removeDatabase, which Qt requires for a connection
        // to be removed cleanly.
        QSqlDatabase database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("raw"));
        database.setDatabaseName(m_db);
        ok = database.open() && QSqlQuery(database).exec(statement);
        database.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("raw"));
    return ok;
}

void TallyforgeFixture::record(const QString &client, const QString &service, skills::RenewalCause cause,
                               const QString &message)
{
    CredentialStore store;
    QString error;
    QVERIFY2(store.loadFromFile(m_db, &error), qPrintable(error));
    // Writes the renewal outcome through a fresh store, as the tool itself would record it.
    QVERIFY2(store.recordRenewalOutcome(client, service, cause, message, &error), qPrintable(error));
}
