#ifndef SKILLS_QBO_QUICKBOOKSREPLY_H
#define SKILLS_QBO_QUICKBOOKSREPLY_H

#include <QByteArray>
#include <QCoreApplication>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QString>

namespace skills {
namespace qbo {

/*! \brief Reads a finished QuickBooks Online API reply, as QuickBooksClient
 *  receives it, into the answer its caller gets.
 *
 * Pure functions of what arrived, needing no network or event loop, so answers
 * from outside can be checked on their own. Messages are in QuickBooksClient's
 * translation context, where the user sees them.
 */
class QuickBooksReply
{
    Q_DECLARE_TR_FUNCTIONS(skills::qbo::QuickBooksClient)

public:
    /*! The answer: a document, or a null document and a message. */
    struct Result
    {
        QJsonDocument document;
        QString error;
        /*! The API refused the access token: a renewal is due. */
        bool tokenRejected = false;
    };

    /*! \a error and \a errorText are the reply's network error; \a body is read
     *  only where it is used (a successful reply, or a failed POST). */
    static Result parse(bool isPost, QNetworkReply::NetworkError error, const QString &errorText,
                        const QByteArray &body);

    /*! Whether parse() reads the body of a reply with \a error. */
    static bool readsBody(bool isPost, QNetworkReply::NetworkError error);

    /*! The "SyncToken" text of an invoice read; empty when the document is not
     *  an object holding an "Invoice" object with a string "SyncToken". */
    static QString syncToken(const QJsonDocument &document);
};

} // namespace qbo
} // namespace skills

#endif
