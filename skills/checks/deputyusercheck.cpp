/*
 * Checks a Deputy set by asking the stored endpoint's /api/v1/me with the bearer token and naming
 * the user in the reply. Before anything is sent, refusal() rejects a set with no endpoint, or one
 * that ServiceEndpoints::deputyEndpointProblem() objects to.
 */
#include "skills/checks/deputyusercheck.h"

#include "skills/store/servicecredential.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QStringList>
#include <QUrl>

namespace skills {

std::optional<CheckResult> DeputyUserCheck::refusal(const ServiceCredential &set) const
{
    // A missing endpoint means the set cannot be checked (NotChecked), while an endpoint that is
    // rejected makes the check fail.
    if (set.endpoint.isEmpty())
        return result(CheckResult::Outcome::NotChecked, tr("No Deputy endpoint is stored for %1").arg(m_client));
    const QString problem = ServiceEndpoints::deputyEndpointProblem(set.endpoint);
    if (!problem.isEmpty())
        return result(CheckResult::Outcome::Failed, problem);
    return std::nullopt;
}

std::optional<CheckResult> DeputyUserCheck::ask(const ServiceCredential &set, const Done &done)
{
    QString url = set.endpoint;
    // Trailing slashes are removed so that exactly one slash comes before "api", however many the
    // stored endpoint ended with.
    while (url.endsWith(QLatin1Char('/')))
        url.chop(1);
    askWithToken(QUrl(url + QStringLiteral("/api/v1/me")), set.accessToken, done);
    return std::nullopt;
}

CheckResult DeputyUserCheck::judge(const QByteArray &body)
{
    const QJsonObject me = QJsonDocument::fromJson(body).object();
    QString name = me.value(QStringLiteral("Name")).toString();
    // Falls back to the first and last names joined; trimming removes the space when one part is
    // missing, and when both are missing the name stays empty and the check fails.
    if (name.isEmpty()) {
        name = QStringList{me.value(QStringLiteral("FirstName")).toString(),
                           me.value(QStringLiteral("LastName")).toString()}
                   .join(QLatin1Char(' '))
                   .trimmed();
    }
    if (name.isEmpty())
        return result(CheckResult::Outcome::Failed, tr("Deputy sent a reply that names no user"));
    return result(CheckResult::Outcome::Ok, tr("Deputy answered for the user %1").arg(name), name);
}

} // namespace skills
