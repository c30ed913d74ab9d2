/*
 * Looks up a QuickBooks Online company's name for a realm ID with an access token that is not
 * stored, using a single GET of the companyinfo resource. Each start() bumps a run counter that
 * its callbacks carry. finish() emits only for the newest run, so a superseded lookup's answer or
 * early failure is dropped. Failures found before sending are delivered from the event loop, like
 * an answer. The HTTP status and body decide among Ok, Temporary and Failed, and only Ok carries
 * the company's name in answer.
 */
#include "skills/checks/companylookup.h"

#include "skills/common/controlcharacters.h"
#include "skills/qbo/quickbooksclient.h"
#include "skills/net/requestsender.h"
#include "skills/net/serviceendpoints.h"
#include "skills/net/servicereplytext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace skills {

CompanyLookup::CompanyLookup(QObject *parent)
    : QObject(parent)
    , m_sender(new RequestSender(this))
{ }

void CompanyLookup::setRequestTimeout(int msec)
{
    m_sender->setTimeout(msec);
}

void CompanyLookup::start(const QString &realmId, const QString &accessToken, const QString &environment)
{
    // Example: two starts give runs 1 and 2; when run 1's answer arrives, m_run is 2, so it is
    // dropped silently.
    const quint64 run = ++m_run;
    // Only "sandbox", in any letter case, picks the sandbox host; an empty or any other value
    // picks production.
    const bool sandbox = environment.compare(QLatin1String("sandbox"), Qt::CaseInsensitive) == 0;
    const QString base =
        ServiceEndpoints::url(sandbox ? ServiceEndpoints::QuickBooksSandboxApi : ServiceEndpoints::QuickBooksApi);
    // Told from the event loop, as an answer would be: callers connect first
    // and may start the next lookup from their slot.
    const auto later = [this, run, realmId](CheckResult::Outcome outcome, const QString &message) {
        // Because this is the context object, the deferred call is dropped if the lookup is
        // destroyed first.
        QTimer::singleShot(0, this, [=] { finish(run, realmId, outcome, message); });
    };
    // Checked in this order, so a missing realm is reported even when the token is also unusable.
    if (realmId.isEmpty()) {
        later(CheckResult::Outcome::NotChecked, tr("The sign-in named no QuickBooks company (realm ID)"));
        return;
    }
    if (base.isEmpty()) {
        later(CheckResult::Outcome::NotChecked,
              tr("The address of QuickBooks Online is not a safe one; nothing was sent"));
        return;
    }
    // A token with control characters could not be placed in a header line as is, so it is refused
    // before sending.
    if (accessToken.isEmpty() || hasControlCharacters(accessToken)) {
        later(CheckResult::Outcome::NotChecked, tr("The sign-in brought no access token that can be sent"));
        return;
    }

    // The encoded realm fills both %2 slots, so realm 123 gives
    // "<base>/123/companyinfo/123?minorversion=…".
    const QString realm = QString::fromLatin1(QUrl::toPercentEncoding(realmId));
    QNetworkRequest request(QUrl(QStringLiteral("%1/%2/companyinfo/%2?minorversion=%3")
                                     .arg(base, realm, qbo::QuickBooksClient::minorVersion())));
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + accessToken.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    m_sender->get(request, this, [this, run, realmId](const RequestSender::Answer &answer) {
        const QString service = tr("QuickBooks Online");
        // Unlike the app-credential check, no answer here counts as Temporary.
        if (answer.httpStatus == 0) {
            finish(run, realmId, CheckResult::Outcome::Temporary,
                   tr("%1 could not be reached: %2").arg(service, answer.error));
            return;
        }
        const QString words = ServiceReplyText::describe(answer.body);
        // Rate limiting and server errors may pass on a later try, so they are Temporary.
        if (answer.httpStatus == 429 || answer.httpStatus >= 500) {
            finish(run, realmId, CheckResult::Outcome::Temporary,
                   tr("%1 answered %2: %3").arg(service, QString::number(answer.httpStatus), words));
            return;
        }
        // A refused token is Failed rather than NeedsReconnect, since nothing here tries to renew
        // it.
        if (answer.httpStatus == 401 || answer.httpStatus == 403) {
            finish(run, realmId, CheckResult::Outcome::Failed,
                   tr("%1 refused the new token for company %2 (%3): %4")
                       .arg(service, realmId, QString::number(answer.httpStatus), words));
            return;
        }
        // Any other status outside 2xx, such as a redirect or another 4xx, is Failed.
        if (answer.httpStatus < 200 || answer.httpStatus >= 300) {
            finish(run, realmId, CheckResult::Outcome::Failed,
                   tr("%1 answered %2: %3").arg(service, QString::number(answer.httpStatus), words));
            return;
        }
        // Non-JSON or missing keys give an empty name through QJson's defaults, which the next
        // check catches.
        const QString company = QJsonDocument::fromJson(answer.body)
                                    .object()
                                    .value(QStringLiteral("CompanyInfo"))
                                    .toObject()
                                    .value(QStringLiteral("CompanyName"))
                                    .toString();
        if (company.isEmpty()) {
            finish(run, realmId, CheckResult::Outcome::Failed,
                   tr("%1 sent a reply that is not company information").arg(service));
            return;
        }
        finish(run, realmId, CheckResult::Outcome::Ok, tr("%1 answered for the company %2").arg(service, company),
               company);
    });
}

void CompanyLookup::finish(quint64 run, const QString &realmId, CheckResult::Outcome outcome, const QString &message,
                           const QString &answer)
{
    // Drops results from a lookup a later start() has replaced.
    if (run != m_run)
        return;
    CheckResult result;
    result.outcome = outcome;
    result.message = message;
    result.answer = answer;
    Q_EMIT finished(realmId, result);
}

} // namespace skills
