#ifndef TALLYFORGE_ENDPOINTOVERRIDES_H
#define TALLYFORGE_ENDPOINTOVERRIDES_H

#include <QCoreApplication>
#include <QString>
#include <QUrl>

namespace tallyforge {

/*! \brief Where the program sends its requests, as skills::ServiceEndpoints
 *  says (the built-in services unless TALLYFORGE_ENDPOINTS names others),
 *  read once, with a message when the setting names an unusable address.
 */
struct EndpointOverrides
{
    Q_DECLARE_TR_FUNCTIONS(tallyforge::EndpointOverrides)

public:
    QUrl xeroToken;
    QUrl xeroApi;
    QString qboApi;
    QString qboSandboxApi;
    QString broker;

    /*! The endpoints to use; false and a message for an unusable one. */
    static bool fromEnvironment(EndpointOverrides *endpoints, QString *error);
};

} // namespace tallyforge

#endif
