#include "skills/qbo/quickbooksclient.h"

#include "skills/store/credentialstore.h"
#include "skills/qbo/quickbooksreply.h"
#include "skills/common/controlcharacters.h"
#include "skills/net/requestsender.h"
#include "skills/services/servicecatalog.h"
#include "skills/net/serviceendpoints.h"
#include "skills/renewal/tokenrefresher.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QUrlQuery>

#include <optional>

namespace skills {
namespace qbo {

namespace {

// Characters a query value may carry as they are: none of them separates items
// or keys from values, nor turns into a space, when the service reads the query.
const QByteArray kHarmlessInQueryValue = QByteArrayLiteral("!$'()*,/:?@");

void deliver(const QuickBooksClient::ResponseCallback &callback, const QJsonDocument &document, const QString &error)
{
    if (callback)
        callback(document, error);
}

// QUrlQuery keeps "+", ";" and a stray "%" as they are, and reads "%XX" in a
// value as already encoded; the service would then see a space, another item or
// a different character. Escaping those here first leaves QUrlQuery nothing to
// reinterpret, so the value arrives exactly as given.
void addItem(QUrlQuery &query, const QString &key, const QString &value)
{
    query.addQueryItem(key, QString::fromLatin1(QUrl::toPercentEncoding(value, kHarmlessInQueryValue)));
}

// One path segment: every character outside the unreserved set is escaped, so an
// id cannot add a path level, a query or a fragment.
QString pathSegment(const QString &value)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(value));
}

// The service's query language escapes a quote in a string literal with a
// backslash; the backslash itself is doubled first so a value ending in one
// cannot escape the closing quote.
QString quotedLiteral(const QString &value)
{
    QString escaped = value;
    escaped.replace(QLatin1Char('\\'), QStringLiteral("\\\\"));
    escaped.replace(QLatin1Char('\''), QStringLiteral("\\'"));
    return QLatin1Char('\'') + escaped + QLatin1Char('\'');
}

} // namespace

QuickBooksClient::QuickBooksClient(const QString &profileName, CredentialStore *store, QObject *parent)
    : QObject(parent)
    , m_profileName(profileName)
    , m_store(store)
    , m_refresher(new TokenRefresher(store, this))
    , m_sender(new RequestSender(this))
    , m_baseUrl(defaultBaseUrl())
{
    m_sender->setReplyLimit(RequestSender::dataReplyLimit);
    connect(m_refresher, &TokenRefresher::refreshSuccess, this,
            [this](const QString &, const QString &) { Q_EMIT tokenRefreshRequired(); });
}

QString QuickBooksClient::defaultBaseUrl()
{
    return ServiceEndpoints::url(ServiceEndpoints::QuickBooksApi);
}

void QuickBooksClient::setBaseUrl(const QString &baseUrl)
{
    m_baseUrl = baseUrl;
}

void QuickBooksClient::setBrokerUrl(const QString &brokerUrl)
{
    m_brokerUrl = brokerUrl;
}

void QuickBooksClient::setRequestTimeout(int msec)
{
    m_sender->setTimeout(msec);
    m_refresher->setRequestTimeout(msec);
}

int QuickBooksClient::requestTimeout() const
{
    return m_sender->timeout();
}

ServiceCredential QuickBooksClient::storedSet() const
{
    // Read on every call, so a token the store received since is used. The
    // client stored under exactly the profile name wins over a case twin, as
    // in the refresher that renews its token.
    const std::optional<ClientProfile> client =
        m_store ? m_store->clientForListedName(m_profileName) : std::optional<ClientProfile>();
    return client ? client->services.value(ServiceCatalog::QuickBooksConnection) : ServiceCredential();
}

QString QuickBooksClient::getAccessToken() const
{
    return storedSet().accessToken;
}

QString QuickBooksClient::getRealmId() const
{
    return storedSet().realmId;
}

QString QuickBooksClient::buildApiUrl(const QString &endpoint) const
{
    const QString realmId = getRealmId();
    if (realmId.isEmpty())
        return QString();
    // The realm id comes from the shared database: as one escaped path
    // segment it cannot climb out of the company path or add a query.
    return QStringLiteral("%1/%2%3").arg(m_baseUrl, pathSegment(realmId), endpoint);
}

void QuickBooksClient::makeApiRequest(const QString &endpoint, const ResponseCallback &callback)
{
    sendRequest(Method::Get, endpoint, QByteArray(), callback);
}

void QuickBooksClient::makeApiPostRequest(const QString &endpoint, const QJsonObject &payload,
                                          const ResponseCallback &callback)
{
    sendRequest(Method::Post, endpoint, QJsonDocument(payload).toJson(QJsonDocument::Compact), callback);
}

bool QuickBooksClient::prepare(const QString &endpoint, QNetworkRequest *request, QString *accessToken,
                               QString *error) const
{
    const QString url = buildApiUrl(endpoint);
    *accessToken = getAccessToken();
    if (accessToken->isEmpty()) {
        *error = tr("No access token available for profile %1").arg(m_profileName);
        return false;
    }
    // A line break in the token would end the Authorization header and start
    // another one of the database writer's choosing.
    if (hasControlCharacters(*accessToken)) {
        *error =
            tr("The stored access token for profile %1 contains characters that cannot be sent").arg(m_profileName);
        return false;
    }
    request->setUrl(QUrl(url, QUrl::TolerantMode));
    request->setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request->setRawHeader(QByteArrayLiteral("Authorization"), QStringLiteral("Bearer %1").arg(*accessToken).toUtf8());
    request->setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("application/json"));
    return true;
}

void QuickBooksClient::sendRequest(Method method, const QString &endpoint, const QByteArray &body,
                                   const ResponseCallback &callback)
{
    QNetworkRequest request;
    QString accessToken;
    QString error;
    if (!prepare(endpoint, &request, &accessToken, &error)) {
        deliver(callback, QJsonDocument(), error);
        return;
    }
    const RequestSender::Callback done = [this, method, accessToken, callback](const Answer &answer) {
        handleReply(answer, method, accessToken, callback);
    };
    if (method == Method::Get)
        m_sender->get(request, this, done);
    else
        m_sender->post(request, body, this, done);
}

void QuickBooksClient::sendForAnswer(const QByteArray &verb, const QString &endpoint, const QByteArray &body,
                                     const AnswerCallback &callback)
{
    QNetworkRequest request;
    QString accessToken;
    Answer refused;
    if (!prepare(endpoint, &request, &accessToken, &refused.error)) {
        callback(refused);
        return;
    }
    m_sender->sendCustom(request, verb, body, this, callback);
}

void QuickBooksClient::handleReply(const Answer &answer, Method method, const QString &sentToken,
                                   const ResponseCallback &callback)
{
    const bool isPost = method == Method::Post;
    const QNetworkReply::NetworkError error = answer.networkError;
    const QuickBooksReply::Result result = QuickBooksReply::parse(
        isPost, error, answer.error, QuickBooksReply::readsBody(isPost, error) ? answer.body : QByteArray());
    // Several requests refused together ask for one renewal: the refresher
    // joins them, and one that finds the token renewed since it was sent
    // spends nothing.
    if (result.tokenRejected)
        m_refresher->renewRefusedToken(m_profileName, ServiceCatalog::QuickBooksConnection, m_brokerUrl, sentToken);
    deliver(callback, result.document, result.error);
}

void QuickBooksClient::executeQuery(const QString &query, const ResponseCallback &callback)
{
    QUrlQuery items;
    addItem(items, QStringLiteral("query"), query);
    addItem(items, QStringLiteral("minorversion"), QuickBooksClient::minorVersion());
    makeApiRequest(QStringLiteral("/query?") + items.toString(QUrl::FullyEncoded), callback);
}

void QuickBooksClient::getAccounts(const QString &accountType, const ResponseCallback &callback)
{
    const QString condition =
        accountType.isEmpty() ? QString() : QStringLiteral("AccountType = ") + quotedLiteral(accountType);
    getTransactions(QStringLiteral("Account"), condition, callback);
}

void QuickBooksClient::getTransactions(const QString &entityType, const QString &whereClause,
                                       const ResponseCallback &callback)
{
    QString statement = QStringLiteral("SELECT * FROM %1").arg(entityType);
    if (!whereClause.isEmpty())
        statement += QStringLiteral(" WHERE ") + whereClause;
    executeQuery(statement, callback);
}

void QuickBooksClient::createInvoice(const QJsonObject &invoice, const ResponseCallback &callback)
{
    QUrlQuery items;
    addItem(items, QStringLiteral("minorversion"), QuickBooksClient::minorVersion());
    makeApiPostRequest(QStringLiteral("/invoice?") + items.toString(QUrl::FullyEncoded), invoice, callback);
}

void QuickBooksClient::sendInvoice(const QString &invoiceId, const QString &email, const ResponseCallback &callback)
{
    QUrlQuery items;
    addItem(items, QStringLiteral("minorversion"), QuickBooksClient::minorVersion());
    if (!email.isEmpty())
        addItem(items, QStringLiteral("sendTo"), email);
    const QString endpoint = QStringLiteral("/invoice/") + pathSegment(invoiceId) + QStringLiteral("/send?")
        + items.toString(QUrl::FullyEncoded);
    makeApiPostRequest(endpoint, QJsonObject(), callback);
}

void QuickBooksClient::deleteInvoice(const QString &invoiceId, const ResponseCallback &callback)
{
    const QString readEndpoint = QStringLiteral("/invoice/") + pathSegment(invoiceId)
        + QStringLiteral("?minorversion=%2").arg(QuickBooksClient::minorVersion());

    // The continuation runs only while this client lives: replies are bound to it,
    // and the one synchronous failure happens inside this call.
    makeApiRequest(readEndpoint, [this, invoiceId, callback](const QJsonDocument &document, const QString &error) {
        if (!error.isEmpty()) {
            deliver(callback, QJsonDocument(), error);
            return;
        }
        const QString syncToken = QuickBooksReply::syncToken(document);
        if (syncToken.isEmpty()) {
            deliver(callback, QJsonDocument(), tr("Failed to get SyncToken for invoice %1").arg(invoiceId));
            return;
        }
        QJsonObject body;
        body.insert(QStringLiteral("Id"), invoiceId);
        body.insert(QStringLiteral("SyncToken"), syncToken);
        makeApiPostRequest(
            QStringLiteral("/invoice?operation=delete&minorversion=%1").arg(QuickBooksClient::minorVersion()), body,
            callback);
    });
}

} // namespace qbo
} // namespace skills
