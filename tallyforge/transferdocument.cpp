#include "tallyforge/transferdocument.h"

#include "skills/store/credentialfields.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using skills::ClientProfile;
using skills::ServiceCredential;

namespace tallyforge {

namespace {

// Every stored field travels under its column's name; secret fields only in a
// document made with the secrets.
using Field = skills::CredentialFields::Field;

} // namespace

const QString TransferDocument::FormatName = QStringLiteral("tallyforge-credentials");

QByteArray TransferDocument::write(const QList<ClientProfile> &clients, bool includeSecrets, const QString &apiKey,
                                   const QDateTime &now)
{
    QJsonArray list;
    for (const ClientProfile &client : clients) {
        QJsonObject services;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            QJsonObject set;
            for (const Field &field : skills::CredentialFields::all()) {
                if (field.secret && !includeSecrets)
                    continue;
                set.insert(QLatin1String(field.key), it.value().*field.member);
            }
            services.insert(it.key(), set);
        }
        list.append(QJsonObject{{QStringLiteral("name"), client.name}, {QStringLiteral("services"), services}});
    }
    QJsonObject root{{QStringLiteral("format"), FormatName},
                     {QStringLiteral("version"), Version},
                     {QStringLiteral("exported_at"), now.toUTC().toString(Qt::ISODate)},
                     {QStringLiteral("includes_secrets"), includeSecrets},
                     {QStringLiteral("clients"), list}};
    if (includeSecrets && !apiKey.isEmpty())
        root.insert(QStringLiteral("api_key"), apiKey);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool TransferDocument::read(const QByteArray &bytes, TransferDocument *document, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) {
        *error = tr("Not a JSON object: %1").arg(parseError.error != QJsonParseError::NoError
                                                     ? parseError.errorString()
                                                     : tr("the document is not an object"));
        return false;
    }
    const QJsonObject root = json.object();
    if (root.value(QStringLiteral("format")).toString() != FormatName) {
        *error = tr("Not a %1 document").arg(FormatName);
        return false;
    }
    const QJsonValue version = root.value(QStringLiteral("version"));
    if (!version.isDouble() || version.toDouble() != double(version.toInt()) || version.toInt() < 1) {
        *error = tr("The document has no valid version number");
        return false;
    }
    if (version.toInt() > Version) {
        *error = tr("The document is of version %1, newer than this program reads (%2); use a newer tallyforge")
                     .arg(version.toInt())
                     .arg(Version);
        return false;
    }
    if (!root.value(QStringLiteral("clients")).isArray()) {
        *error = tr("The document has no list of clients");
        return false;
    }

    TransferDocument result;
    result.includesSecrets = root.value(QStringLiteral("includes_secrets")).toBool();
    const QJsonValue apiKey = root.value(QStringLiteral("api_key"));
    if (!apiKey.isUndefined() && !apiKey.isString()) {
        *error = tr("The API key is not a text");
        return false;
    }
    result.apiKey = apiKey.toString();

    const QJsonArray clients = root.value(QStringLiteral("clients")).toArray();
    for (int index = 0; index < clients.size(); ++index) {
        const QJsonObject client = clients.at(index).toObject();
        const QString name = client.value(QStringLiteral("name")).toString().trimmed();
        if (name.isEmpty() || !client.value(QStringLiteral("services")).isObject()) {
            *error = tr("Client %1 of the document has no name or no services").arg(index + 1);
            return false;
        }
        ClientProfile profile;
        profile.name = name;
        QMap<QString, QSet<QString>> fields;
        const QJsonObject services = client.value(QStringLiteral("services")).toObject();
        for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
            if (it.key().isEmpty() || !it.value().isObject()) {
                *error = tr("Client %1 has a service that is not a set of fields").arg(name);
                return false;
            }
            ServiceCredential set;
            const QJsonObject values = it.value().toObject();
            for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
                const Field *field = skills::CredentialFields::withKey(value.key());
                if (!field || !value.value().isString()) {
                    *error = tr("Client %1, service %2: %3 is not a known text field")
                                 .arg(name, it.key(), value.key());
                    return false;
                }
                set.*field->member = value.value().toString();
                fields[it.key()].insert(value.key());
            }
            fields[it.key()]; // a set without fields still names the set
            profile.services.insert(it.key(), set);
        }
        result.clients.append(profile);
        result.present.append(fields);
    }
    *document = result;
    return true;
}

ServiceCredential TransferDocument::mergedInto(int index, const QString &service,
                                               const ServiceCredential &stored) const
{
    ServiceCredential merged = stored;
    const ServiceCredential &given = clients.at(index).services.value(service);
    const QSet<QString> fields = present.at(index).value(service);
    for (const Field &field : skills::CredentialFields::all()) {
        if (fields.contains(QLatin1String(field.key)))
            merged.*field.member = given.*field.member;
    }
    return merged;
}

bool TransferDocument::holds(int index, const QString &service, const QString &key) const
{
    return present.at(index).value(service).contains(key);
}

} // namespace tallyforge
