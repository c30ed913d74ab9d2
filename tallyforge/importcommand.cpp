#include "tallyforge/importcommand.h"

#include "skills/common/controlcharacters.h"
#include "skills/common/expirytime.h"
#include "skills/net/serviceendpoints.h"
#include "skills/services/servicecatalog.h"
#include "skills/store/credentialstore.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>
#include <QSet>

#include <algorithm>

using skills::ClientProfile;
using skills::CredentialStore;
using skills::RenewalRecord;
using skills::ServiceCredential;

namespace tallyforge {

namespace {

QString knownServiceKeys()
{
    QStringList keys;
    for (const skills::ServiceCatalog::Service &service : skills::ServiceCatalog::all())
        keys << service.key;
    return keys.join(QStringLiteral(", "));
}

bool isLineSeparator(QChar c)
{
    return c.category() == QChar::Separator_Line || c.category() == QChar::Separator_Paragraph;
}

/*! A name no program of the suite would have stored: the setups read a name
 *  from one line, and control characters are refused wherever the suite
 *  meets them (skills::hasControlCharacters()). */
bool isUnusableName(const QString &name)
{
    return skills::hasControlCharacters(name) || std::any_of(name.cbegin(), name.cend(), isLineSeparator);
}

/*! \a name fit for one line of a terminal. */
QString shownName(const QString &name)
{
    QString shown = plain(name);
    std::replace_if(shown.begin(), shown.end(), isLineSeparator, QChar(0xfffd));
    return shown;
}

/*! What two names that differ only in letter case or in how their accents
 *  are encoded ("é" as one character, or as "e" and a combining accent) have
 *  in common: the store keeps each exact name as a client of its own. */
QString twinKey(const QString &name)
{
    return name.toCaseFolded().normalized(QString::NormalizationForm_C);
}

} // namespace

ImportCommand::ImportCommand()
    : StoreCommand(QStringLiteral("import"), tr("merge a JSON document into the store"), tr("FILE"),
                   tr("Merges a document written by export into the store, all clients in one transaction: each set "
                      "in the document is put into its client, other sets stay. Fields the document leaves out (the "
                      "secrets of an export without them) keep their stored values. A set whose refresh token the "
                      "document brings takes its last renewal and token receipt from the document too. A malformed "
                      "or newer document, or one the setups would refuse (a name given twice or holding a control "
                      "character, a Deputy endpoint outside https under deputy.com), writes nothing."),
                   {})
{
    addPositionalArgument(QStringLiteral("FILE"), tr("The document (- for standard input)."));
}

std::optional<int> ImportCommand::checkArguments(CommandContext &context, const QCommandLineParser &parser)
{
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return usageError(context, tr("import takes one FILE"));
    const QString path = positional.first();
    QByteArray bytes;
    QString error;
    if (path == QLatin1String("-")) {
        if (!context.readRaw(&bytes, &error))
            return context.fail(tr("Cannot read %1: %2").arg(path, error));
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return context.fail(tr("Cannot read %1: %2").arg(path, file.errorString()));
        bytes = file.readAll();
    }
    if (!TransferDocument::read(bytes, &m_document, &error))
        return context.fail(tr("%1: %2").arg(path, error));
    if (!m_document.apiKey.isEmpty() && !m_document.apiKey.startsWith(CredentialStore::apiKeyPrefix()))
        return context.fail(
            tr("%1: the API key does not start with \"%2\"").arg(path, CredentialStore::apiKeyPrefix()));
    const QStringList refused = refusals();
    if (!refused.isEmpty()) {
        for (const QString &reason : refused)
            context.fail(tr("%1: %2").arg(path, reason));
        return context.fail(tr("%1: nothing was imported").arg(path));
    }
    return std::nullopt;
}

QStringList ImportCommand::refusals()
{
    QStringList reasons;
    QHash<QString, QList<int>> entries;
    QStringList order;
    for (int index = 0; index < m_document.clients.size(); ++index) {
        ClientProfile &client = m_document.clients[index];
        if (isUnusableName(client.name))
            reasons << tr("client %1 of the document, \"%2\": the name holds a control character or a line break, "
                          "which no program of the suite takes in a name")
                           .arg(index + 1)
                           .arg(shownName(client.name));
        if (!entries.contains(client.name))
            order << client.name;
        entries[client.name] << index + 1;

        // Completed and judged as the setups take a typed endpoint: only
        // there would rosterprobe ever send a token.
        const auto deputy = client.services.find(skills::ServiceCatalog::Deputy);
        if (deputy == client.services.end()
            || !m_document.holds(index, skills::ServiceCatalog::Deputy, QStringLiteral("endpoint")))
            continue;
        QString endpoint = deputy->endpoint.trimmed();
        if (!endpoint.isEmpty() && !endpoint.contains(QLatin1String("://")))
            endpoint.prepend(QLatin1String("https://"));
        deputy->endpoint = endpoint;
        if (endpoint.isEmpty() || skills::ServiceEndpoints::deputyEndpointProblem(endpoint).isEmpty())
            continue;
        const QString setting = skills::ServiceEndpoints::settingProblem();
        reasons << (setting.isEmpty()
                        ? tr("%1 deputy: the endpoint %2 is not an https address under deputy.com (for example "
                             "https://acme.au.deputy.com)")
                              .arg(shownName(client.name), plain(endpoint))
                        : tr("%1 deputy: the endpoint %2 cannot be judged: %3")
                              .arg(shownName(client.name), plain(endpoint), setting));
    }
    // Refused rather than merged: a store holds each name once, so one of the
    // entries was not written by export, and which is the client's state
    // cannot be told. Taking the wrong one could put a spent Xero refresh
    // token over the live one, or one app's tokens under another's ID.
    for (const QString &name : std::as_const(order)) {
        const QList<int> &at = entries.value(name);
        if (at.size() < 2)
            continue;
        QStringList numbers;
        for (int number : at)
            numbers << QString::number(number);
        reasons << tr("\"%1\" is given %2 times (clients %3 of the document); a store holds each name once, so give "
                      "it once, with all its sets")
                       .arg(shownName(name), QString::number(at.size()), numbers.join(QStringLiteral(", ")));
    }
    return reasons;
}

QStringList ImportCommand::notes(const CredentialStore &store) const
{
    const auto twins = [](const QString &a, const QString &b) {
        if (a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C))
            return tr("are one name with its accents encoded in two ways (composed and decomposed)");
        if (a.toCaseFolded() == b.toCaseFolded())
            return tr("differ only in letter case");
        return tr("differ only in letter case and in how their accents are encoded");
    };
    QStringList notes;
    QHash<QString, QString> firstOfKey;
    QSet<QString> imported;
    for (int index = 0; index < m_document.clients.size(); ++index) {
        const ClientProfile &client = m_document.clients.at(index);
        // The store keeps a client only through its sets.
        if (client.services.isEmpty()) {
            notes << tr("%1: no credential sets in the document; nothing imported for it").arg(plain(client.name));
            continue;
        }
        imported.insert(client.name);
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            // Kept as written, so that an export reads back to the same rows;
            // but a key no program of the suite uses is most likely a typo.
            if (skills::ServiceCatalog::find(it.key()).key != it.key())
                notes << tr("%1: service key \"%2\" is not one the suite knows (%3); imported as it is")
                             .arg(plain(client.name), plain(it.key()), knownServiceKeys());
            if (m_document.holds(index, it.key(), QStringLiteral("expires_at")) && !it->expiresAt.isEmpty()
                && !skills::parseExpiry(it->expiresAt).isValid())
                notes << tr("%1 %2: expires_at \"%3\" is not an ISO 8601 date-time; imported as it is, and the "
                            "access token's expiry reads as unknown")
                             .arg(plain(client.name), plain(it.key()), plain(it->expiresAt));
        }
        const QString key = twinKey(client.name);
        const auto first = firstOfKey.constFind(key);
        if (first == firstOfKey.cend())
            firstOfKey.insert(key, client.name);
        else
            notes << tr("\"%1\" and \"%2\" in the document %3; imported as two clients")
                         .arg(shownName(*first), shownName(client.name), twins(*first, client.name));
    }
    // As the setups ask: only about a name not stored exactly, and not about
    // a stored twin the document names too (noted above).
    QHash<QString, QStringList> storedByKey;
    for (const ClientProfile &stored : store.clients())
        storedByKey[twinKey(stored.name)] << stored.name;
    for (const ClientProfile &client : m_document.clients) {
        if (client.services.isEmpty() || store.findClient(client.name, Qt::CaseSensitive))
            continue;
        for (const QString &stored : storedByKey.value(twinKey(client.name))) {
            if (!imported.contains(stored))
                notes << tr("\"%1\" in the document and \"%2\" in the store %3; \"%1\" is imported as a client of "
                            "its own beside it")
                             .arg(shownName(client.name), shownName(stored), twins(client.name, stored));
        }
    }
    return notes;
}

int ImportCommand::executeWithStore(CommandContext &context, const QCommandLineParser &, const QStringList &)
{
    QStringList names;
    int sets = 0;
    for (const ClientProfile &client : std::as_const(m_document.clients)) {
        names << client.name;
        sets += int(client.services.size());
    }
    const QStringList warnings = notes(context.store());

    // A set's renewal history belongs to its refresh token: it comes along
    // where the document's token is put in (a new set, or a token that
    // changes), and the store's own records stay where the stored token does.
    QList<RenewalRecord> history;
    int next = 0;
    QString error;
    const bool merged = context.store().updateClients(
        names,
        [&](ClientProfile &stored, bool, QString *) {
            const int index = next++;
            for (const QString &service : m_document.clients.at(index).services.keys()) {
                const auto old = stored.services.constFind(service);
                const bool isNew = old == stored.services.cend();
                const ServiceCredential set = m_document.mergedInto(index, service, isNew ? ServiceCredential() : *old);
                if (m_document.carriesRenewals() && m_document.holds(index, service, QStringLiteral("refresh_token"))
                    && (isNew || old->refreshToken != set.refreshToken))
                    history << m_document.renewalOf(index, service);
                stored.services.insert(service, set);
            }
            return true;
        },
        [&history] { return history; }, &error);
    if (!merged)
        return context.fail(error);
    if (!m_document.apiKey.isEmpty() && !context.store().setAPIKey(m_document.apiKey, &error))
        return context.fail(error);
    for (const QString &warning : warnings)
        context.err() << tr("warning: %1").arg(warning) << '\n';
    context.err() << tr("Imported %n client(s)", nullptr, int(names.size())) << ' '
                  << tr("with %n set(s)", nullptr, sets) << '\n';
    return 0;
}

} // namespace tallyforge
