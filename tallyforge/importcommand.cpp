#include "tallyforge/importcommand.h"

#include "skills/services/servicecatalog.h"

#include <QCommandLineParser>
#include <QFile>
#include <QHash>

using skills::ClientProfile;
using skills::CredentialStore;

namespace tallyforge {

namespace {

QString knownServiceKeys()
{
    QStringList keys;
    for (const skills::ServiceCatalog::Service &service : skills::ServiceCatalog::all())
        keys << service.key;
    return keys.join(QStringLiteral(", "));
}

} // namespace

ImportCommand::ImportCommand()
    : StoreCommand(QStringLiteral("import"), tr("merge a JSON document into the store"), tr("FILE"),
                   tr("Merges a document written by export into the store, all clients in one transaction: each set "
                      "in the document is put into its client, other sets stay. Fields the document leaves out (the "
                      "secrets of an export without them) keep their stored values. A malformed or newer document "
                      "writes nothing."),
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

QStringList ImportCommand::refusals() const
{
    QStringList reasons;
    QHash<QString, QList<int>> entries;
    QStringList order;
    for (int index = 0; index < m_document.clients.size(); ++index) {
        const QString &name = m_document.clients.at(index).name;
        if (!entries.contains(name))
            order << name;
        entries[name] << index + 1;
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
                       .arg(plain(name), QString::number(at.size()), numbers.join(QStringLiteral(", ")));
    }
    return reasons;
}

int ImportCommand::executeWithStore(CommandContext &context, const QCommandLineParser &, const QStringList &)
{
    QStringList names;
    int sets = 0;
    QStringList notes;
    for (const ClientProfile &client : std::as_const(m_document.clients)) {
        names << client.name;
        sets += int(client.services.size());
        // The store keeps a client only through its sets.
        if (client.services.isEmpty())
            notes << tr("%1: no credential sets in the document; nothing imported for it").arg(plain(client.name));
        // Kept as written, so that an export reads back to the same rows;
        // but a key no program of the suite uses is most likely a typo.
        for (const QString &service : client.services.keys()) {
            if (skills::ServiceCatalog::find(service).key != service)
                notes << tr("%1: service key \"%2\" is not one the suite knows (%3); imported as it is")
                             .arg(plain(client.name), plain(service), knownServiceKeys());
        }
    }
    int next = 0;
    QString error;
    const bool merged = context.store().updateClients(
        names,
        [&](ClientProfile &stored, bool, QString *) {
            const int index = next++;
            for (const QString &service : m_document.clients.at(index).services.keys())
                stored.services.insert(service, m_document.mergedInto(index, service, stored.services.value(service)));
            return true;
        },
        &error);
    if (!merged)
        return context.fail(error);
    if (!m_document.apiKey.isEmpty() && !context.store().setAPIKey(m_document.apiKey, &error))
        return context.fail(error);
    for (const QString &note : std::as_const(notes))
        context.err() << tr("warning: %1").arg(note) << '\n';
    context.err() << tr("Imported %n client(s)", nullptr, int(names.size())) << ' '
                  << tr("with %n set(s)", nullptr, sets) << '\n';
    return 0;
}

} // namespace tallyforge
