// Layer skills/services: may include skills/common and skills/store; Qt Core.
#ifndef SKILLS_SERVICECATALOG_H
#define SKILLS_SERVICECATALOG_H

#include <QCoreApplication>
#include <QList>
#include <QString>

namespace skills {

/*! \brief The services the suite knows, by the key their credential sets are
 *  filed under in a client's profile.
 *
 * QuickBooks Online has two keys. The setups file the app's client ID and
 * secret under "quickbooks"; the browser sign-in files the connection it makes
 * (tokens and realm id) under "qbo", which is the set every renewal, request
 * and check uses. The two are never merged: a setup run never touches a
 * connected account, and a sign-in never changes the app credentials.
 */
class ServiceCatalog
{
    Q_DECLARE_TR_FUNCTIONS(skills::ServiceCatalog)

public:
    /*! How a set's access token is renewed. */
    enum class Renewal {
        None,   // no tokens of its own ("quickbooks")
        Direct, // at the service's own token endpoint (Xero)
        ThroughBroker,
    };

    struct Service
    {
        QString key;
        /*! What the operator reads. */
        QString displayName;
        /*! The name the setups ask for it under; empty when no setup offers it. */
        QString setupName;
        Renewal renewal = Renewal::None;
    };

    static const QString QuickBooksConnection; // "qbo"
    static const QString QuickBooksApp;        // "quickbooks"
    static const QString Xero;                 // "xero"
    static const QString Deputy;               // "deputy"

    /*! Every known service, in the order the setups ask for them, then the rest. */
    static QList<Service> all();
    /*! The services the setups ask for, in their order. */
    static QList<Service> setupServices();
    /*! The service filed under \a key; an empty key when it is not known. */
    static Service find(const QString &key);
    /*! What the operator reads for the sets filed under \a key: the service's
     *  display name, or \a key itself when no known service is filed under it
     *  (the shared database may hold keys of programs this one does not know). */
    static QString displayNameOf(const QString &key);
    static Renewal renewalOf(const QString &key);
};

} // namespace skills

#endif
