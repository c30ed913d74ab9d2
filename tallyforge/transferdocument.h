#ifndef TALLYFORGE_TRANSFERDOCUMENT_H
#define TALLYFORGE_TRANSFERDOCUMENT_H

#include "skills/store/clientprofile.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>

namespace tallyforge {

/*! \brief The export document: every client with its credential sets, and
 *  optionally the secrets and the broker API key, as versioned JSON.
 *
 * {"format": "tallyforge-credentials", "version": 1, "exported_at": ...,
 *  "includes_secrets": bool, "clients": [{"name": ..., "services": {KEY: {FIELD: text}}}],
 *  "api_key": text (with secrets only)}. A field absent from a set means
 * "not in this document", never "empty": an import keeps what is stored then.
 */
class TransferDocument
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::TransferDocument)

public:
    static const QString FormatName;
    static constexpr int Version = 1;

    QList<skills::ClientProfile> clients;
    /*! Per client (as in clients) and service, the fields the document holds. */
    QList<QMap<QString, QSet<QString>>> present;
    bool includesSecrets = false;
    QString apiKey;

    /*! The document of \a clients, with the secrets and \a apiKey only when
     *  \a includeSecrets. */
    static QByteArray write(const QList<skills::ClientProfile> &clients, bool includeSecrets, const QString &apiKey,
                            const QDateTime &now);

    /*! Reads \a bytes; false and a message when it is not a document of this
     *  format and a version this program reads. */
    static bool read(const QByteArray &bytes, TransferDocument *document, QString *error);

    /*! \a stored with the fields of the \a index th client's set \a service
     *  that the document holds put over it. */
    skills::ServiceCredential mergedInto(int index, const QString &service,
                                         const skills::ServiceCredential &stored) const;
    /*! Whether the \a index th client's set \a service holds the field \a key. */
    bool holds(int index, const QString &service, const QString &key) const;
};

} // namespace tallyforge

#endif
