/*
 * Checks QuickBooks Online by fetching the company information of the stored realm through a
 * QuickBooksClient that is created on the first ask() and then reused. refusal() requires a realm
 * id, ask() picks the production or the sandbox base URL, and judge() takes the company name from
 * the reply's CompanyInfo object.
 */
#include "skills/checks/quickbookscompanycheck.h"

#include "skills/qbo/quickbooksclient.h"
#include "skills/store/servicecredential.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QUrl>

namespace skills {

std::optional<CheckResult> QuickBooksCompanyCheck::refusal(const ServiceCredential &set) const
{
    if (set.realmId.isEmpty())
        return result(CheckResult::Outcome::NotChecked,
                      tr("No QuickBooks company (realm id) is stored for %1").arg(m_client));
    return std::nullopt;
}

std::optional<CheckResult> QuickBooksCompanyCheck::ask(const ServiceCredential &set, const Done &done)
{
    // Only "sandbox", in any letter case, selects the sandbox; any other or empty environment uses
    // production.
    const bool sandbox = set.environment.compare(QLatin1String("sandbox"), Qt::CaseInsensitive) == 0;
    const QString base =
        ServiceEndpoints::url(sandbox ? ServiceEndpoints::QuickBooksSandboxApi : ServiceEndpoints::QuickBooksApi);
    // An empty base URL from ServiceEndpoints means the address is unusable, so the result is
    // NotChecked and nothing is sent.
    if (base.isEmpty())
        return result(CheckResult::Outcome::NotChecked,
                      tr("The address of QuickBooks Online is not a safe one; nothing was sent"));
    if (!m_quickBooks)
        m_quickBooks = new qbo::QuickBooksClient(m_client, m_store, this);
    // The base URL and the timeout are applied on every ask(), including to a client kept from an
    // earlier call.
    m_quickBooks->setBaseUrl(base);
    m_quickBooks->setRequestTimeout(m_timeoutMs);
    // The realm id is percent-encoded so characters such as '/' or '?' in it cannot change the
    // path or the query.
    const QString realm = QString::fromLatin1(QUrl::toPercentEncoding(set.realmId));
    m_quickBooks->sendForAnswer(
        "GET", QStringLiteral("/companyinfo/%1?minorversion=%2").arg(realm, qbo::QuickBooksClient::minorVersion()),
        QByteArray(), done);
    return std::nullopt;
}

CheckResult QuickBooksCompanyCheck::judge(const QByteArray &body)
{
    // A missing key at any level gives an empty string, so a body that is not JSON or has the
    // wrong shape ends as Failed.
    const QString company = QJsonDocument::fromJson(body)
                                .object()
                                .value(QStringLiteral("CompanyInfo"))
                                .toObject()
                                .value(QStringLiteral("CompanyName"))
                                .toString();
    if (company.isEmpty())
        return result(CheckResult::Outcome::Failed,
                      tr("QuickBooks Online sent a reply that is not company information"));
    return result(CheckResult::Outcome::Ok, tr("QuickBooks Online answered for the company %1").arg(company), company);
}

} // namespace skills
