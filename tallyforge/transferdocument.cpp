/*
 * Turns clients' credential sets and their renewal history into one indented JSON document, and
 * reads such a document back. write keys renewal records by client and service and nests each
 * set's fields and history under its client. read checks the header, then reads each client
 * through readServices and readRenewals, filling clients, present and renewals at one index per
 * client. present records which fields each set named, so mergedInto and holds can tell a field
 * left out from one given empty. A failed read leaves the caller's document untouched and sets the
 * error text.
 */
#include "tallyforge/transferdocument.h"

#include "skills/store/credentialfields.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

using skills::ClientProfile;
using skills::RenewalCause;
using skills::RenewalRecord;
using skills::ServiceCredential;

namespace tallyforge {

namespace {

// Every stored field travels under its column's name; secret fields only in a
// document made with the secrets.
using Field = skills::CredentialFields::Field;

// Milliseconds, as the store keeps them: a moved store reads back the same.
QJsonValue timeValue(const QDateTime &when)
{
    // An invalid time is written as null, which readTime reads back as no time; valid ones go out
    // in UTC with milliseconds.
    return when.isValid() ? QJsonValue(when.toUTC().toString(Qt::ISODateWithMs)) : QJsonValue(QJsonValue::Null);
}

/*! \a value as a time into \a when: absent and null are none; false for
 *  anything but a date-time. */
bool readTime(const QJsonValue &value, QDateTime *when)
{
    *when = QDateTime();
    // The time is cleared first, so an absent or null value leaves no time and still counts as
    // read; a number or an object is refused.
    if (value.isUndefined() || value.isNull())
        return true;
    if (!value.isString())
        return false;
    *when = QDateTime::fromString(value.toString(), Qt::ISODateWithMs).toUTC();
    return when->isValid();
}

QJsonObject renewalValue(const RenewalRecord &record)
{
    QJsonObject entry;
    // There is no last_renewal without a renewal time and no refresh-token time without one
    // received. A record with neither gives an empty object, which write leaves out.
    if (record.renewedAt.isValid()) {
        entry.insert(
            QStringLiteral("last_renewal"),
            QJsonObject{{QStringLiteral("at"), timeValue(record.renewedAt)},
                        {QStringLiteral("outcome"), record.ok ? QStringLiteral("ok") : QStringLiteral("failed")},
                        {QStringLiteral("cause"), skills::RenewalCauses::key(record.cause)},
                        {QStringLiteral("message"), record.message},
                        {QStringLiteral("failing_since"), timeValue(record.failingSince)}});
    }
    if (record.refreshTokenAt.isValid())
        entry.insert(QStringLiteral("refresh_token_received_at"), timeValue(record.refreshTokenAt));
    return entry;
}

/*! The renewal history \a value gives \a record (client and service set);
 *  false when it is not one. */
bool readRenewal(const QJsonValue &value, RenewalRecord *record)
{
    if (!value.isObject())
        return false;
    const QJsonObject entry = value.toObject();
    if (!readTime(entry.value(QStringLiteral("refresh_token_received_at")), &record->refreshTokenAt))
        return false;
    const QJsonValue lastValue = entry.value(QStringLiteral("last_renewal"));
    if (lastValue.isUndefined() || lastValue.isNull())
        return true;
    if (!lastValue.isObject())
        return false;
    const QJsonObject last = lastValue.toObject();
    const QString outcome = last.value(QStringLiteral("outcome")).toString();
    const QJsonValue message = last.value(QStringLiteral("message"));
    const QJsonValue cause = last.value(QStringLiteral("cause"));
    // The renewal time must be present and valid and the outcome one of the two words.
    // failing_since may be absent, null or a time. message and cause may be absent or text, so
    // null for either of those two is refused.
    if (!readTime(last.value(QStringLiteral("at")), &record->renewedAt) || !record->renewedAt.isValid()
        || (outcome != QLatin1String("ok") && outcome != QLatin1String("failed"))
        || !readTime(last.value(QStringLiteral("failing_since")), &record->failingSince)
        || !(message.isUndefined() || message.isString()) || !(cause.isUndefined() || cause.isString()))
        return false;
    record->ok = outcome == QLatin1String("ok");
    record->message = message.toString();
    bool known = false;
    record->cause = skills::RenewalCauses::fromKey(cause.toString(), &known);
    // As the store reads a cause it does not know: a failure a person looks at.
    if (!known)
        record->cause = record->ok ? RenewalCause::Renewed : RenewalCause::NeedsReconnect;
    return true;
}

} // namespace

const QString TransferDocument::FormatName = QStringLiteral("tallyforge-credentials");

QByteArray TransferDocument::write(const QList<ClientProfile> &clients, const QList<RenewalRecord> &renewals,
                                   bool includeSecrets, const QString &apiKey, const QDateTime &now)
{
    // Keyed by client and service, so a later record for the same set replaces an earlier one.
    QHash<QPair<QString, QString>, RenewalRecord> bySet;
    for (const RenewalRecord &record : renewals)
        bySet.insert({record.client, record.service}, record);
    QJsonArray list;
    for (const ClientProfile &client : clients) {
        QJsonObject services;
        QJsonObject history;
        for (auto it = client.services.cbegin(); it != client.services.cend(); ++it) {
            QJsonObject set;
            for (const Field &field : skills::CredentialFields::all()) {
                // Without the secrets these fields are left out altogether, so reading the
                // document back marks them absent and mergedInto keeps the stored secrets.
                if (field.secret && !includeSecrets)
                    continue;
                set.insert(QLatin1String(field.key), it.value().*field.member);
            }
            services.insert(it.key(), set);
            const auto record = bySet.constFind({client.name, it.key()});
            if (record != bySet.cend() && !renewalValue(*record).isEmpty())
                history.insert(it.key(), renewalValue(*record));
        }
        QJsonObject entry{{QStringLiteral("name"), client.name}, {QStringLiteral("services"), services}};
        if (!history.isEmpty())
            entry.insert(QStringLiteral("renewals"), history);
        list.append(entry);
    }
    // exported_at is written to the second, unlike the stored times, and readHeader never looks at
    // it.
    QJsonObject root{{QStringLiteral("format"), FormatName},
                     {QStringLiteral("version"), Version},
                     {QStringLiteral("exported_at"), now.toUTC().toString(Qt::ISODate)},
                     {QStringLiteral("includes_secrets"), includeSecrets},
                     {QStringLiteral("clients"), list}};
    // The API key travels only with the secrets and only when it is set; readHeader takes a
    // missing key as empty.
    if (includeSecrets && !apiKey.isEmpty())
        root.insert(QStringLiteral("api_key"), apiKey);
    return QJsonDocument(root).toJson(QJsonDocument::Indented);
}

bool TransferDocument::read(const QByteArray &bytes, TransferDocument *document, QString *error)
{
    QJsonParseError parseError;
    const QJsonDocument json = QJsonDocument::fromJson(bytes, &parseError);
    // Both unparsable bytes and valid JSON whose top level is not an object end here, with a
    // message telling which.
    if (parseError.error != QJsonParseError::NoError || !json.isObject()) {
        *error = tr("Not a JSON object: %1")
                     .arg(parseError.error != QJsonParseError::NoError ? parseError.errorString()
                                                                       : tr("the document is not an object"));
        return false;
    }
    const QJsonObject root = json.object();
    // Everything is filled into a local copy, so a failure part-way leaves *document as it was.
    TransferDocument result;
    if (!result.readHeader(root, error))
        return false;
    const QJsonArray clients = root.value(QStringLiteral("clients")).toArray();
    for (int index = 0; index < clients.size(); ++index) {
        // A list item that is not an object reads as an empty object, so readClient fails on its
        // missing name and reports it by position, counting from 1.
        if (!result.readClient(clients.at(index).toObject(), index, error))
            return false;
    }
    *document = result;
    return true;
}

bool TransferDocument::readHeader(const QJsonObject &root, QString *error)
{
    if (root.value(QStringLiteral("format")).toString() != FormatName) {
        *error = tr("Not a %1 document").arg(FormatName);
        return false;
    }
    const QJsonValue given = root.value(QStringLiteral("version"));
    // The version must be a whole number of at least 1: 2.5, 0 and the text "2" are all refused.
    if (!given.isDouble() || given.toDouble() != double(given.toInt()) || given.toInt() < 1) {
        *error = tr("The document has no valid version number");
        return false;
    }
    if (given.toInt() > Version) {
        *error = tr("The document is of version %1, newer than this program reads (%2); use a newer tallyforge")
                     .arg(given.toInt())
                     .arg(Version);
        return false;
    }
    if (!root.value(QStringLiteral("clients")).isArray()) {
        *error = tr("The document has no list of clients");
        return false;
    }

    version = given.toInt();
    // A missing or non-boolean includes_secrets reads as false.
    includesSecrets = root.value(QStringLiteral("includes_secrets")).toBool();
    const QJsonValue key = root.value(QStringLiteral("api_key"));
    if (!key.isUndefined() && !key.isString()) {
        *error = tr("The API key is not a text");
        return false;
    }
    apiKey = key.toString();
    return true;
}

bool TransferDocument::readClient(const QJsonObject &client, int index, QString *error)
{
    // Surrounding spaces are dropped, so a name of only spaces counts as none.
    const QString name = client.value(QStringLiteral("name")).toString().trimmed();
    if (name.isEmpty() || !client.value(QStringLiteral("services")).isObject()) {
        *error = tr("Client %1 of the document has no name or no services").arg(index + 1);
        return false;
    }
    ClientProfile profile;
    profile.name = name;
    // Per service, the field keys the document gave, kept beside the profile so a merge can tell a
    // field left out from one given empty.
    QMap<QString, QSet<QString>> fields;
    QMap<QString, RenewalRecord> history;
    if (!readServices(client.value(QStringLiteral("services")).toObject(), &profile, &fields, error)
        || !readRenewals(client.value(QStringLiteral("renewals")), profile, &history, error))
        return false;
    clients.append(profile);
    present.append(fields);
    renewals.append(history);
    return true;
}

bool TransferDocument::readServices(const QJsonObject &services, ClientProfile *profile,
                                    QMap<QString, QSet<QString>> *fields, QString *error)
{
    for (auto it = services.constBegin(); it != services.constEnd(); ++it) {
        if (it.key().isEmpty() || !it.value().isObject()) {
            *error = tr("Client %1 has a service that is not a set of fields").arg(profile->name);
            return false;
        }
        ServiceCredential set;
        // A set without fields still names the set.
        QSet<QString> &held = (*fields)[it.key()];
        const QJsonObject values = it.value().toObject();
        for (auto value = values.constBegin(); value != values.constEnd(); ++value) {
            const Field *field = skills::CredentialFields::withKey(value.key());
            // One unknown key or non-text value fails the whole document, not just that field.
            if (!field || !value.value().isString()) {
                *error =
                    tr("Client %1, service %2: %3 is not a known text field").arg(profile->name, it.key(), value.key());
                return false;
            }
            set.*field->member = value.value().toString();
            held.insert(value.key());
        }
        profile->services.insert(it.key(), set);
    }
    return true;
}

bool TransferDocument::readRenewals(const QJsonValue &renewals, const ClientProfile &profile,
                                    QMap<QString, RenewalRecord> *history, QString *error) const
{
    // A document of version 1 never had renewals: whatever it says under
    // the name is no history.
    if (!carriesRenewals() || renewals.isUndefined())
        return true;
    // A value that is present but not an object, null included, is refused.
    if (!renewals.isObject()) {
        *error = tr("Client %1: the renewals are not a set of services").arg(profile.name);
        return false;
    }
    const QJsonObject sets = renewals.toObject();
    for (auto it = sets.constBegin(); it != sets.constEnd(); ++it) {
        // Renewals may only name services that this client's services object gives.
        if (!profile.services.contains(it.key())) {
            *error = tr("Client %1: renewals of service %2, which the document does not give it")
                         .arg(profile.name, it.key());
            return false;
        }
        RenewalRecord record;
        record.client = profile.name;
        record.service = it.key();
        if (!readRenewal(it.value(), &record)) {
            *error = tr("Client %1, service %2: the renewal record is not one this program reads")
                         .arg(profile.name, it.key());
            return false;
        }
        history->insert(it.key(), record);
    }
    return true;
}

ServiceCredential TransferDocument::mergedInto(int index, const QString &service, const ServiceCredential &stored) const
{
    // Starts from the stored set and overwrites only the fields the document named: a field given
    // as empty text clears the stored value, while one left out keeps it.
    ServiceCredential merged = stored;
    // For a service the document does not give this client, given is a default set and fields is
    // empty, so the stored set comes back unchanged.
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

RenewalRecord TransferDocument::renewalOf(int index, const QString &service) const
{
    // A set without history in the document gives a default record, still labelled with its client
    // and service.
    RenewalRecord record = renewals.at(index).value(service);
    record.client = clients.at(index).name;
    record.service = service;
    return record;
}

} // namespace tallyforge
