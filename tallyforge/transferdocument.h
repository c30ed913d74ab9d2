#ifndef TALLYFORGE_TRANSFERDOCUMENT_H
#define TALLYFORGE_TRANSFERDOCUMENT_H

#include "skills/store/clientprofile.h"
#include "skills/store/renewalrecord.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QSet>
#include <QString>

class QJsonObject;
class QJsonValue;

namespace tallyforge {

/*! \brief The export document: every client with its credential sets and
 *  their renewal history, and optionally the secrets and the broker API key,
 *  as versioned JSON.
 *
 * {"format": "tallyforge-credentials", "version": 2, "exported_at": ...,
 *  "includes_secrets": bool, "clients": [{"name": ..., "services": {KEY: {FIELD: text}},
 *  "renewals": {KEY: {"last_renewal": {"at": time, "outcome": "ok"|"failed", "cause": key,
 *  "message": text, "failing_since": time|null}, "refresh_token_received_at": time}}}],
 *  "api_key": text (with secrets only)}. A field absent from a set means
 * "not in this document", never "empty": an import keeps what is stored then.
 * "renewals" (version 2 on) holds only the sets with a record, and of each
 * only what is known; times are UTC with milliseconds, as the store keeps them.
 * Version 1 had no renewals.
 */
class TransferDocument
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::TransferDocument)

public:
    static const QString FormatName;
    static constexpr int Version = 2;

    QList<skills::ClientProfile> clients;
    /*! Per client (as in clients) and service, the fields the document holds. */
    QList<QMap<QString, QSet<QString>>> present;
    /*! Per client (as in clients) and service, its renewal history: the last
     *  renewal (none when renewedAt is invalid) and when its refresh token was
     *  received (refreshTokenAt). Only sets the document has one for. */
    QList<QMap<QString, skills::RenewalRecord>> renewals;
    /*! The version the document was written in. */
    int version = Version;
    bool includesSecrets = false;
    QString apiKey;

    /*! The document of \a clients and of their sets' \a renewals (a record
     *  with an invalid renewedAt carries only its receipt), with the secrets
     *  and \a apiKey only when \a includeSecrets. */
    static QByteArray write(const QList<skills::ClientProfile> &clients, const QList<skills::RenewalRecord> &renewals,
                            bool includeSecrets, const QString &apiKey, const QDateTime &now);

    /*! Reads \a bytes; false and a message when it is not a document of this
     *  format and a version this program reads. */
    static bool read(const QByteArray &bytes, TransferDocument *document, QString *error);

    /*! \a stored with the fields of the \a index th client's set \a service
     *  that the document holds put over it. */
    skills::ServiceCredential mergedInto(int index, const QString &service,
                                         const skills::ServiceCredential &stored) const;
    /*! Whether the \a index th client's set \a service holds the field \a key. */
    bool holds(int index, const QString &service, const QString &key) const;
    /*! Whether the document carries renewal histories at all (version 2 on):
     *  a set without one had none where it was written. */
    bool carriesRenewals() const { return version >= 2; }
    /*! The renewal history of the \a index th client's set \a service, its
     *  times invalid where the document has none. */
    skills::RenewalRecord renewalOf(int index, const QString &service) const;

private:
    /*! The root's format, version, secrets flag and API key into this
     *  document; false when the root is not one this program reads. */
    bool readHeader(const QJsonObject &root, QString *error);
    /*! Appends the \a index th client of the document, its sets and their
     *  renewal histories. */
    bool readClient(const QJsonObject &client, int index, QString *error);
    /*! The sets \a services gives \a profile (named already), and for each
     *  the fields it holds. */
    static bool readServices(const QJsonObject &services, skills::ClientProfile *profile,
                             QMap<QString, QSet<QString>> *fields, QString *error);
    /*! The renewal histories \a renewals gives \a profile's sets. */
    bool readRenewals(const QJsonValue &renewals, const skills::ClientProfile &profile,
                      QMap<QString, skills::RenewalRecord> *history, QString *error) const;
};

} // namespace tallyforge

#endif
