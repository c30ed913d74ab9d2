#include "tooling/brokeroauthmanager.h"

#include "skills/net/brokerendpoints.h"
#include "skills/renewal/signinreplyparser.h"

#include <QDesktopServices>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace tooling {

namespace {

QByteArray bodyUnlessFailed(const skills::RequestSender::Answer &answer)
{
    return answer.networkError == QNetworkReply::NoError ? answer.body : QByteArray();
}

} // namespace

BrokerOAuthManager::BrokerOAuthManager(const QString &provider, const QString &brokerUrl, QObject *parent)
    : QObject(parent)
    , m_provider(provider)
    , m_brokerUrl(brokerUrl)
    , m_sender(new skills::RequestSender(this))
    , m_openBrowser([](const QUrl &url) { return QDesktopServices::openUrl(url); })
    , m_pollTimer(new QTimer(this))
{
    // Single shot, started again by each answer that says "keep polling": a
    // slow broker then never has more than one poll of a flow to answer.
    m_pollTimer->setSingleShot(true);
    m_pollTimer->setInterval(1000);
    connect(m_pollTimer, &QTimer::timeout, this, &BrokerOAuthManager::pollForTokens);
}

void BrokerOAuthManager::setPollInterval(int msec)
{
    m_pollTimer->setInterval(msec);
}

int BrokerOAuthManager::pollInterval() const
{
    return m_pollTimer->interval();
}

void BrokerOAuthManager::setRequestTimeout(int msec)
{
    m_sender->setTimeout(msec);
}

int BrokerOAuthManager::requestTimeout() const
{
    return m_sender->timeout();
}

void BrokerOAuthManager::setBrowserOpener(const BrowserOpener &opener)
{
    m_openBrowser = opener;
}

QString BrokerOAuthManager::waitingMessage(bool browserOpened)
{
    return browserOpened ? tr("Waiting for authorization (check your browser)...")
                         : tr("Waiting for authorization (open the sign-in link shown)...");
}

bool BrokerOAuthManager::startOAuthFlow(const QString &clientName)
{
    // The replaced flow polls no more; an answer still on its way is dropped.
    if (m_flowRunning)
        endFlow();
    m_currentClient = clientName;
    m_pollAttempts = 0;
    const quint64 flow = ++m_flow;
    m_flowRunning = true;
    Q_EMIT signInStarted(clientName);

    QNetworkRequest request(skills::BrokerEndpoints::start(m_brokerUrl));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QJsonObject body;
    body.insert(QStringLiteral("provider"), m_provider);
    body.insert(QStringLiteral("profile"), clientName);

    // Once: each start hands out one consent page and one poll id; an unasked
    // second start would leave the operator signing in to a flow nobody polls.
    m_sender->postOnce(request, QJsonDocument(body).toJson(QJsonDocument::Indented), this,
                       [this, flow](const skills::RequestSender::Answer &answer) { handleStartReply(answer, flow); });

    Q_EMIT statusUpdate(tr("Contacting OAuth broker..."));
    return true;
}

bool BrokerOAuthManager::cancel()
{
    if (!m_flowRunning)
        return false;
    const QString client = m_currentClient;
    endFlow();
    // No statusUpdate: the windows say it once, naming the client.
    Q_EMIT signInCancelled(client);
    return true;
}

void BrokerOAuthManager::endFlow()
{
    m_pollTimer->stop();
    m_flowRunning = false;
    Q_EMIT signInEnded();
}

void BrokerOAuthManager::failFlow(const QString &message)
{
    endFlow();
    Q_EMIT oauthError(message);
}

void BrokerOAuthManager::handleStartReply(const skills::RequestSender::Answer &answer, quint64 flow)
{
    if (!isCurrent(flow))
        return;

    const skills::SignInReplyParser::StartReply parsed =
        skills::SignInReplyParser::parseStartReply(answer.networkError, answer.error, bodyUnlessFailed(answer));
    if (!parsed.error.isEmpty()) {
        failFlow(parsed.error);
        return;
    }
    m_pollId = parsed.pollId;

    const QUrl authUrl(parsed.authUrl, QUrl::TolerantMode);
    Q_EMIT statusUpdate(tr("Opening browser for authorization..."));
    const bool opened = m_openBrowser && m_openBrowser(authUrl);
    // A receiver may have cancelled or replaced the flow while the browser
    // opened (the page was still handed out: the broker serves it either way).
    if (!isCurrent(flow))
        return;
    // Polling goes on either way: the operator may open the link by hand.
    if (!opened)
        Q_EMIT statusUpdate(tr("Could not open a browser for authorization"));
    Q_EMIT signInLinkReady(m_currentClient, authUrl, opened);
    if (!isCurrent(flow))
        return;
    Q_EMIT statusUpdate(waitingMessage(opened));
    m_pollTimer->start();
}

void BrokerOAuthManager::pollForTokens()
{
    const int attempt = m_pollAttempts;
    m_pollAttempts = attempt + 1;
    if (attempt >= maxPollAttempts) {
        failFlow(tr("Authorization timeout. Please try again."));
        return;
    }

    const quint64 flow = m_flow;
    m_sender->get(QNetworkRequest(skills::BrokerEndpoints::poll(m_brokerUrl, m_pollId)), this,
                  [this, flow](const skills::RequestSender::Answer &answer) { handlePollReply(answer, flow); });
}

void BrokerOAuthManager::handlePollReply(const skills::RequestSender::Answer &answer, quint64 flow)
{
    if (!isCurrent(flow))
        return;

    const skills::SignInReplyParser::PollReply parsed =
        skills::SignInReplyParser::parsePollReply(answer.networkError, answer.error, bodyUnlessFailed(answer));
    if (parsed.keepPolling) {
        m_pollTimer->start();
        return;
    }
    if (parsed.statusLine.isEmpty()) {
        failFlow(parsed.error);
        return;
    }

    const QString client = m_currentClient;
    endFlow();
    Q_EMIT statusUpdate(parsed.statusLine);
    if (!parsed.error.isEmpty()) {
        Q_EMIT oauthError(parsed.error);
        return;
    }
    Q_EMIT statusUpdate(tr("Authorization successful!"));
    Q_EMIT oauthSuccess(client, parsed.accessToken, parsed.refreshToken, parsed.expiresAt, parsed.realmId,
                        parsed.endpoint);
}

} // namespace tooling
