#ifndef SKILLS_APPCREDENTIALCHECK_H
#define SKILLS_APPCREDENTIALCHECK_H

#include "skills/checks/checkresult.h"

#include <QObject>
#include <QString>

namespace skills {

class RequestSender;

/*! \brief Asks a service's OAuth token endpoint whether an app's client ID and
 *  secret are accepted, without spending anything.
 *
 * It sends a refresh-token grant with a refresh token that cannot be valid:
 * the endpoint then answers "invalid_client" when it refused the ID or secret,
 * and "invalid_grant" when it accepted both and refused only the token. The
 * operator's own refresh token is never sent, since a rotating one would be
 * spent. Xero and QuickBooks Online ("quickbooks") can be asked this way;
 * Deputy cannot, and is reported as not checked.
 */
class AppCredentialCheck : public QObject
{
    Q_OBJECT

public:
    explicit AppCredentialCheck(QObject *parent = nullptr);

    void setRequestTimeout(int msec);

    /*! Ends in one finished(), inside the call when nothing is sent. Ok means
     *  the ID and secret were accepted; Failed, refused or an unexpected
     *  answer; NotChecked, nothing was asked or no answer came. */
    void start(const QString &service, const QString &clientId, const QString &clientSecret);

    /*! The refresh token every check sends: it can never be a real one. */
    static QString probeRefreshToken();

Q_SIGNALS:
    void finished(const QString &service, const skills::CheckResult &result);

private:
    void finish(const QString &service, CheckResult::Outcome outcome, const QString &message);

    RequestSender *m_sender;
};

} // namespace skills

#endif
