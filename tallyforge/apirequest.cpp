/*
 * Sends one authorised request for a stored client and service, then reports status, body and
 * error through finished. start records the request, and send asks target for the URL. target
 * reads the stored credential, picks the service's base, then appends the escaped path and checks
 * that it stays on that base. handleReply masks stored secrets in the body. On a first 401, it
 * asks the TokenRefresher to renew the token and waits for renewed. renewed then either resends,
 * with target reading the store again, or finishes with the refused answer. Status 0 always means
 * no answer came.
 */
#include "tallyforge/apirequest.h"

#include "skills/net/serviceendpoints.h"

#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/common/controlcharacters.h"
#include "skills/services/servicecatalog.h"
#include "skills/renewal/tokenrefresher.h"

#include <QNetworkRequest>

#include <optional>

using skills::ServiceCatalog;

namespace tallyforge {

namespace {

bool isHexDigit(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/*! \a text as it may stand in a URL: RFC 3986's unreserved characters and
 *  \a kept as they are, an escape typed as %XX as it is, anything else (a
 *  space, a quote, a '%' that starts no escape, every non-ASCII byte) escaped. */
QByteArray escaped(const QString &text, const QByteArray &kept)
{
    static const char hex[] = "0123456789ABCDEF";
    const QByteArray utf8 = text.toUtf8();
    QByteArray out;
    // Worst case, every byte becomes three characters, as in "%20".
    out.reserve(utf8.size() * 3);
    for (qsizetype index = 0; index < utf8.size(); ++index) {
        const char c = utf8.at(index);
        const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        // A '%' followed by two hex digits, as in "%41", passes unchanged; "%4" or "%zz" does not,
        // and its '%' becomes "%25".
        const bool escape =
            c == '%' && index + 2 < utf8.size() && isHexDigit(utf8.at(index + 1)) && isHexDigit(utf8.at(index + 2));
        // A NUL byte is always escaped, even if kept were to hold one.
        if (unreserved || escape || (c != '\0' && kept.contains(c))) {
            out += c;
        } else {
            // The cast keeps bytes of 0x80 and above positive, so "é" (UTF-8 C3 A9) gives "%C3%A9"
            // and never a negative table index.
            const auto byte = static_cast<unsigned char>(c);
            out += '%';
            // High nibble, then low nibble: a space, 0x20, gives '2' then '0', so "%20".
            out += hex[byte >> 4];
            out += hex[byte & 0x0f];
        }
    }
    return out;
}

/*! A PATH as typed, with a query such as QuickBooks's
 *  "?query=select * from Customer where DisplayName = 'O''Brien'", in the form
 *  a request line carries: the path's segments and each query item's name
 *  and value escaped on their own, so that the service reads back exactly
 *  what was typed. A '#' is part of the text, not a fragment. */
QByteArray requestTarget(const QString &typed)
{
    // Only the first '?' starts the query; a later '?' is escaped as "%3F" inside a query item.
    const qsizetype mark = typed.indexOf(QLatin1Char('?'));
    // The path keeps '/', ':', '@' and the sub-delimiters as typed, so segments and matrix-style
    // parameters survive.
    QByteArray target = escaped(mark < 0 ? typed : typed.left(mark), QByteArrayLiteral("/:@!$&()*+,;="));
    if (mark < 0)
        return target;
    target += '?';
    // Items split on '&' only, so "?a&&b" keeps its empty item and becomes "a&&b".
    const QStringList items = typed.mid(mark + 1).split(QLatin1Char('&'));
    for (qsizetype index = 0; index < items.size(); ++index) {
        if (index > 0)
            target += '&';
        const QString &item = items.at(index);
        const qsizetype equals = item.indexOf(QLatin1Char('='));
        if (equals < 0) {
            target += escaped(item, QByteArray());
        } else {
            // Only the first '=' separates name from value: "a=b=c" becomes "a=b%3Dc", and a quote
            // inside a value becomes "%27".
            target += escaped(item.left(equals), QByteArray()) + '=' + escaped(item.mid(equals + 1), QByteArray());
        }
    }
    return target;
}

} // namespace

ApiRequest::ApiRequest(skills::CredentialStore *store, skills::TokenRefresher *refresher,
                       const EndpointOverrides &endpoints, QObject *parent)
    : QObject(parent)
    , m_store(store)
    , m_refresher(refresher)
    , m_sender(new skills::RequestSender(this))
    , m_endpoints(endpoints)
{
    // The reply limit comes from the sender's data preset; a larger answer is up to the sender to
    // handle.
    m_sender->setReplyLimit(skills::RequestSender::dataReplyLimit);
    connect(m_refresher, &skills::TokenRefresher::refreshSuccess, this,
            [this](const QString &client, const QString &service) { renewed(client, service, true, QString()); });
    connect(m_refresher, &skills::TokenRefresher::refreshFailed, this,
            [this](const QString &client, const QString &service, const QString &message) {
                // Both refresher signals go to renewed, which ignores those meant for other
                // requests.
                renewed(client, service, false, message);
            });
}

void ApiRequest::renewed(const QString &client, const QString &service, bool ok, const QString &message)
{
    // Ignored unless this request is waiting, and then only for its own client and service.
    if (!m_awaitingRenewal || client != m_client || service != m_service)
        return;
    m_awaitingRenewal = false;
    // On success, send runs again and target reads the credential afresh; m_retried stays set, so
    // a second 401 is final.
    if (ok)
        send();
    else
        finish(m_refused.first, m_refused.second, tr("The token was refused and its renewal failed: %1").arg(message));
}

void ApiRequest::start(const QString &client, const QString &service, const QString &method, const QString &path,
                       const QByteArray &body)
{
    m_client = client;
    m_service = service;
    // Normalised once here, so later code sends upper-case Latin-1 bytes.
    m_method = method.toUpper().toLatin1();
    m_path = path;
    m_requestBody = body;
    send();
}

QUrl ApiRequest::target(QString *token, QStringList *secrets, QByteArray *tenant)
{
    // An unknown client falls through to an empty credential, and so to the no-token error.
    const std::optional<skills::ClientProfile> client = m_store->clientForListedName(m_client);
    const skills::ServiceCredential set = client ? client->services.value(m_service) : skills::ServiceCredential();
    if (set.accessToken.isEmpty()) {
        m_error = tr("No access token stored for %1 %2").arg(m_client, m_service);
        return QUrl();
    }
    *token = set.accessToken;
    *secrets = skills::CredentialFields::secretValues(set);
    // A line break in the token or tenant would land inside a header value, so the request is
    // refused.
    if (skills::hasControlCharacters(set.accessToken) || skills::hasControlCharacters(set.tenantId)) {
        m_error = tr("The stored token or tenant holds control characters; sign in again");
        return QUrl();
    }
    // "/Invoices" passes; "Invoices", "//host/x" and "/a\\b" are refused.
    if (!m_path.startsWith(QLatin1Char('/')) || m_path.startsWith(QLatin1String("//"))
        || m_path.contains(QLatin1Char('\\')) || skills::hasControlCharacters(m_path)) {
        m_error = tr("PATH must start with a single \"/\": it is a path on the service's own API");
        return QUrl();
    }

    QString base;
    QString path = m_path;
    if (m_service == ServiceCatalog::QuickBooksConnection) {
        // As the connection check does: a sandbox company lives on the sandbox host.
        base = set.environment.compare(QLatin1String("sandbox"), Qt::CaseInsensitive) == 0 ? m_endpoints.qboSandboxApi
                                                                                           : m_endpoints.qboApi;
        // A placeholder is only required when the path holds one, and then the realm id must be
        // stored.
        if (path.contains(QLatin1String("{realmId}"))) {
            if (set.realmId.isEmpty()) {
                m_error = tr("No realm id stored for %1; sign in again").arg(m_client);
                return QUrl();
            }
            // The realm id is percent-encoded here; escaped() later keeps valid %XX sequences, so
            // it is not encoded twice.
            path.replace(QLatin1String("{realmId}"), QString::fromLatin1(QUrl::toPercentEncoding(set.realmId)));
        }
    } else if (m_service == ServiceCatalog::Xero) {
        // The Xero base comes from the endpoint overrides; only this branch sets the tenant, so
        // the header is sent to Xero alone.
        base = m_endpoints.xeroApi.toString(QUrl::StripTrailingSlash);
        *tenant = set.tenantId.toUtf8();
    } else if (m_service == ServiceCatalog::Deputy) {
        QString endpoint = set.endpoint.trimmed();
        if (!endpoint.isEmpty() && !endpoint.contains(QLatin1String("://")))
            endpoint.prepend(QLatin1String("https://"));
        const QUrl url(endpoint, QUrl::StrictMode);
        if (!skills::ServiceEndpoints::deputyEndpointProblem(endpoint).isEmpty()) {
            m_error = tr("The stored Deputy endpoint is not an https address under deputy.com");
            return QUrl();
        }
        // Any query or fragment on the stored endpoint is dropped, so the typed path is the only
        // one that counts.
        base = url.toString(QUrl::StripTrailingSlash | QUrl::RemoveQuery | QUrl::RemoveFragment);
    } else {
        m_error = tr("%1 has no API the suite calls").arg(m_service);
        return QUrl();
    }
    // Dropping one trailing '/' keeps "base" + "/path" from doubling the slash.
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);

    const QUrl baseUrl(base);
    // Parsed in strict mode from the escaped bytes, so the URL holds exactly the target built
    // above.
    const QUrl url = QUrl::fromEncoded(base.toUtf8() + requestTarget(path), QUrl::StrictMode);
    // Joining the path must not change the scheme, host or port, nor add user info; otherwise the
    // request is refused.
    if (!url.isValid() || url.scheme() != baseUrl.scheme() || url.host() != baseUrl.host()
        || url.port() != baseUrl.port() || !url.userInfo().isEmpty()) {
        m_error = tr("PATH must stay on the service's own API");
        return QUrl();
    }
    return url;
}

void ApiRequest::send()
{
    QString token;
    QStringList secrets;
    QByteArray tenant;
    const QUrl url = target(&token, &secrets, &tenant);
    // target returns an empty URL exactly when it set m_error; this reports it as status 0.
    if (url.isEmpty()) {
        finish(0, QByteArray(), m_error);
        return;
    }
    QNetworkRequest request(url);
    request.setRawHeader(QByteArrayLiteral("Authorization"), QByteArrayLiteral("Bearer ") + token.toUtf8());
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    if (!tenant.isEmpty())
        request.setRawHeader(QByteArrayLiteral("Xero-tenant-id"), tenant);
    // Only a request with a body gets a Content-Type; m_requestBody stays null when no --data was
    // given.
    if (!m_requestBody.isNull())
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));

    const std::optional<QByteArray> body =
        m_requestBody.isNull() ? std::nullopt : std::optional<QByteArray>(m_requestBody);
    // The token and secrets are copied into the callback, so the reply knows which token was sent
    // and which values to mask.
    m_sender->sendCustom(
        request, m_method, body, this,
        [this, token, secrets](const skills::RequestSender::Answer &answer) { handleReply(answer, token, secrets); });
}

void ApiRequest::handleReply(const skills::RequestSender::Answer &answer, const QString &sentToken,
                             const QStringList &secrets)
{
    const int status = answer.httpStatus;
    // Without an HTTP status there is no body to mask or retry; the sender's error explains it.
    if (status == 0) {
        finish(0, QByteArray(), answer.error);
        return;
    }
    QByteArray body = answer.body;
    // A broken or hostile service may echo the request: what it carried stays here.
    for (const QString &secret : secrets) {
        // Values shorter than four characters are left alone, so a short value does not blank
        // every matching letter pair in the body.
        if (secret.size() >= 4)
            body.replace(secret.toUtf8(), QByteArrayLiteral("***"));
    }

    // Only the first 401 triggers a renewal. The masked answer is kept, so a failed renewal can
    // still report it.
    if (status == 401 && !m_retried) {
        m_retried = true;
        m_refused = {status, body};
        m_awaitingRenewal = true;
        // The refused token goes to the refresher along with the broker endpoint.
        m_refresher->renewRefusedToken(m_client, m_service, m_endpoints.broker, sentToken);
        return;
    }
    finish(status, body, QString());
}

void ApiRequest::finish(int status, const QByteArray &body, const QString &error)
{
    // The results are stored before finished is emitted, so handlers can read status, body and
    // error right away.
    m_status = status;
    m_body = body;
    m_error = error;
    Q_EMIT finished();
}

} // namespace tallyforge
