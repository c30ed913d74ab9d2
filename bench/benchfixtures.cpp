/*
 * Builds deterministic benchmark data: credential sets whose texts come from a seeded generator,
 * whole client profiles, a SQLite credential database filled in one transaction, and directories
 * of padded JSON skill files. tokenText and seedOf turn a service, a client and a field number
 * into a fixed text, so every run yields the same fixtures. sampleCredential builds one set from
 * them, and sampleProfile gathers one set per service of benchServices. createCredentialDatabase
 * lets the store create the file and its schema first, then writes sampleProfile's sets as rows
 * through a raw SQLite connection.
 */
#include "bench/benchfixtures.h"

#include "skills/store/credentialstore.h"

#include <QDir>
#include <QFile>

#include <sqlite3.h>

namespace bench {

namespace {

// Deterministic token-like text: base64url letters, varied per seed.
QString tokenText(int length, quint32 seed)
{
    // Exactly 64 letters, so the 6-bit index below always lands inside the array and never on its
    // terminating zero.
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    QString text(length, Qt::Uninitialized);
    // The seed is scrambled once before the loop; the same seed always yields the same text, which
    // keeps the fixture identical from run to run.
    quint32 state = seed * 2654435761u + 12345u;
    for (int i = 0; i < length; ++i) {
        state = state * 1664525u + 1013904223u;
        // Each linear congruential step advances the state, and bits 24 to 29 of the new state
        // pick one of the 64 letters.
        text[i] = QLatin1Char(alphabet[(state >> 24) & 63]);
    }
    return text;
}

quint32 seedOf(const QString &service, int client, int field)
{
    // Mixes the service's hash with the client and field numbers, so each field of each client's
    // set gets its own seed; client 2, field 3 XORs the hash with 2 × 131 + 3 × 7919 = 24019.
    return quint32(qHash(service)) ^ quint32(client * 131 + field * 7919);
}

} // namespace

QStringList benchServices()
{
    return {QStringLiteral("deputy"), QStringLiteral("qbo"), QStringLiteral("xero")};
}

QString clientName(int index)
{
    // Pads to five digits: index 42 gives "Client 00042". Indexes above 99999 simply get more
    // digits.
    return QStringLiteral("Client %1").arg(index, 5, 10, QLatin1Char('0'));
}

skills::ServiceCredential sampleCredential(const QString &service, int client, int revision)
{
    skills::ServiceCredential c;
    // Field numbers 1 to 6 keep the texts of one set apart; the access token's number moves with
    // revision, so a new revision gives a new access token.
    c.clientId = tokenText(32, seedOf(service, client, 1));
    c.clientSecret = tokenText(40, seedOf(service, client, 2));
    c.refreshToken = tokenText(50, seedOf(service, client, 3));
    // Xero's and QuickBooks Online's access tokens are JWTs of 1-1.5 KB and
    // Xero's id token about 0.9 KB; Deputy's are short opaque keys.
    c.accessToken =
        tokenText(service == QLatin1String("deputy") ? 32 : kAccessTokenLength, seedOf(service, client, 4 + revision));
    // The minute is the client modulo 60, so client 125 expires at minute 05.
    c.expiresAt = QStringLiteral("2025-06-01T12:%1:00Z").arg(client % 60, 2, 10, QLatin1Char('0'));
    c.scope = service == QLatin1String("qbo") ? QStringLiteral("com.intuit.quickbooks.accounting")
                                              : QStringLiteral("offline_access accounting.transactions");
    c.tokenType = QStringLiteral("Bearer");
    // Only the "xero" set gets a tenant and an id token, only "deputy" an endpoint and only "qbo"
    // a realm number, so rows of different services differ in size.
    if (service == QLatin1String("xero")) {
        c.tenantId = tokenText(36, seedOf(service, client, 5));
        c.idToken = tokenText(kIdTokenLength, seedOf(service, client, 6));
    }
    c.region = QStringLiteral("AU");
    c.environment = QStringLiteral("production");
    if (service == QLatin1String("deputy"))
        c.endpoint = QStringLiteral("https://c%1.au.deputy.com").arg(client);
    if (service == QLatin1String("qbo"))
        c.realmId = QString::number(9130350000000000ll + client);
    return c;
}

skills::ClientProfile sampleProfile(int index, int revision)
{
    skills::ClientProfile profile;
    profile.name = clientName(index);
    for (const QString &service : benchServices())
        profile.services.insert(service, sampleCredential(service, index, revision));
    return profile;
}

bool createCredentialDatabase(const QString &path, int clients, QString *error)
{
    // Starts from no file, so the store below creates a fresh schema and the rows inserted here
    // are the only ones.
    QFile::remove(path);
    {
        // The store exists only inside this block, so it is destroyed before the raw connection
        // below opens the same file.
        skills::CredentialStore store;
        if (!store.loadFromFile(path, error))
            return false;
    }

    sqlite3 *db = nullptr;
    // Opened without SQLITE_OPEN_CREATE, so the file must already exist from the store's load.
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(sqlite3_errmsg(db));
        sqlite3_close(db);
        return false;
    }
    sqlite3_stmt *insert = nullptr;
    // All inserts share one transaction and one prepared statement; ok turns false at the first
    // failing call and both loops stop there.
    bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK
        && sqlite3_prepare_v2(db,
                              "INSERT INTO credentials (client_name, service_name, client_id, client_secret, "
                              "refresh_token, access_token, expires_at, tenant_id, scope, token_type, id_token, "
                              "region, environment, endpoint, realm_id) "
                              "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              -1, &insert, nullptr)
            == SQLITE_OK;
    for (int i = 0; ok && i < clients; ++i) {
        const skills::ClientProfile profile = sampleProfile(i);
        for (auto it = profile.services.cbegin(); ok && it != profile.services.cend(); ++it) {
            const skills::ServiceCredential &c = it.value();
            const QString *values[] = {&profile.name,  &it.key(),    &c.clientId,    &c.clientSecret, &c.refreshToken,
                                       &c.accessToken, &c.expiresAt, &c.tenantId,    &c.scope,        &c.tokenType,
                                       &c.idToken,     &c.region,    &c.environment, &c.endpoint,     &c.realmId};
            int column = 1;
            for (const QString *value : values) {
                const QByteArray utf8 = value->toUtf8();
                // SQLITE_TRANSIENT makes SQLite copy the text, since utf8 is destroyed at the end
                // of each iteration. Parameters 1 to 15 are bound in the order of values, which
                // matches the column list.
                sqlite3_bind_text(insert, column++, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
            }
            // Reset lets the same statement run again for the next set; every parameter is bound
            // anew before the next step.
            ok = sqlite3_step(insert) == SQLITE_DONE && sqlite3_reset(insert) == SQLITE_OK;
        }
    }
    sqlite3_finalize(insert);
    // On failure no COMMIT is sent, and closing the connection discards the open transaction.
    ok = ok && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok)
        *error = QString::fromUtf8(sqlite3_errmsg(db));
    sqlite3_close(db);
    return ok;
}

bool createSkillDirectory(const QString &directory, int files, int bytes, QString *error)
{
    QDir dir(directory);
    // mkpath creates the directory and any missing parents, and succeeds when it already exists.
    if (!dir.mkpath(QStringLiteral("."))) {
        *error = QStringLiteral("cannot create %1").arg(directory);
        return false;
    }
    for (int i = 0; i < files; ++i) {
        QByteArray text = QStringLiteral("{\n  \"description\": \"Benchmark skill %1: reconcile the ledger\",\n"
                                         "  \"steps\": [\n")
                              .arg(i)
                              .toUtf8();
        const QByteArray end = "    \"done\"\n  ]\n}\n";
        int step = 0;
        // Appends step lines until header, lines and closing reach bytes. A line that would
        // overshoot is replaced by room - 1 blanks and a newline: with bytes 4096 and room 30, 29
        // blanks and a newline make the file exactly 4096 bytes. Blanks between array elements
        // keep the JSON valid.
        while (text.size() + end.size() < bytes) {
            QByteArray line = "    \"step " + QByteArray::number(step++) + ": fetch, match and post the entries\",\n";
            const qsizetype room = bytes - end.size() - text.size();
            if (line.size() > room)
                line = QByteArray(room - 1, ' ') + '\n';
            text += line;
        }
        text += end;
        // Index 7 gives "skill-0007.skill.json".
        QFile file(dir.filePath(QStringLiteral("skill-%1.skill.json").arg(i, 4, 10, QLatin1Char('0'))));
        // A failed open and a short write both end the whole run with the file's error text.
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(text) != text.size()) {
            *error = file.errorString();
            return false;
        }
    }
    return true;
}

} // namespace bench
