/*
 * Lets the operator pick a stored client and ask for a connection test of one service, then shows
 * what happened on a status line. triggerTest() only checks that the client is stored and hands
 * the test to whoever receives connectionTestRequested(); that receiver reports back through
 * showOutcome(), possibly before the emission returns, which m_outcomeShown detects. The store's
 * reloaded() and clientsChanged() both run showEmptyState(), which puts up advice on adding a
 * client while none is stored and takes it down once one is.
 */
#include "tooling/connectiontestwidget.h"

#include "skills/store/credentialstore.h"
#include "skills/services/emptystoreadvice.h"
#include "tooling/clientfilter.h"
#include "tooling/credentialselector.h"
#include "tooling/plaintextbox.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace tooling {

namespace {

QString noClientsHint(const skills::CredentialStore *store)
{
    // Without a store the advice gets an empty database path.
    return skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::AnyClient,
                                          store ? store->databasePath() : QString());
}

} // namespace

ConnectionTestWidget::ConnectionTestWidget(const QString &displayName, skills::CredentialStore *store, QWidget *parent)
    : QWidget(parent)
    , m_displayName(displayName)
    , m_store(store)
    , m_selector(new CredentialSelector(store, this))
    , m_statusLabel(new QLabel(this))
{
    m_statusLabel->setObjectName(QStringLiteral("statusLabel"));
    // The empty state names files and commands to copy.
    m_statusLabel->setWordWrap(true);
    m_statusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // The set list only tells what the client has stored; the owner decides what is tested.
    m_selector->setServiceListHint(
        tr("The credential sets stored for the chosen client. The test checks its %1 set, whichever is chosen here.")
            .arg(m_displayName));
    PlainTextBox::setLabelText(m_statusLabel, tr("Waiting for test"));

    auto *layout = new QVBoxLayout(this);
    auto *prompt = new QLabel(this);
    PlainTextBox::setLabelText(prompt, tr("Select a client to test the %1 connection.").arg(m_displayName));
    prompt->setObjectName(QStringLiteral("promptLabel"));
    auto *button = new QPushButton(tr("Test Connection"), this);
    button->setObjectName(QStringLiteral("testButton"));
    layout->addWidget(prompt);
    layout->addWidget(m_selector);
    layout->addWidget(button);
    layout->addWidget(m_statusLabel);

    connect(button, &QPushButton::clicked, this, &ConnectionTestWidget::triggerTest);
    // The set chosen in the selector is dropped here; owners hear only the client name.
    connect(m_selector, &CredentialSelector::selectionChanged, this,
            [this](const QString &client, const QString &) { Q_EMIT clientChosen(client); });
    // Enter in the filter tests the client it left chosen.
    connect(m_selector->filter(), &ClientFilter::activated, this, &ConnectionTestWidget::triggerTest);
    // Without a store nothing reruns the empty state, so the advice shown below stays.
    if (m_store) {
        connect(m_store, &skills::CredentialStore::reloaded, this, &ConnectionTestWidget::showEmptyState);
        connect(m_store, &skills::CredentialStore::clientsChanged, this, &ConnectionTestWidget::showEmptyState);
    }
    // A store that is already empty shows its advice right away.
    showEmptyState();
}

ConnectionTestWidget::~ConnectionTestWidget() = default;

QString ConnectionTestWidget::selectedClient() const
{
    return m_selector->selectedClient();
}

void ConnectionTestWidget::triggerTest()
{
    const QString clientName = m_selector->selectedClient();
    if (clientName.isEmpty()) {
        // An empty store gets the advice on adding a client; a store that has clients but none
        // chosen gets the plain prompt.
        const bool none = !m_store || m_store->clients().isEmpty();
        PlainTextBox::warning(this, tr("No client selected"),
                              none ? noClientsHint(m_store) : tr("Please select a client from the dropdown."));
        return;
    }
    // The name is checked against the store at the moment of the click, not only when it was
    // listed.
    if (!m_store || !m_store->findClient(clientName)) {
        PlainTextBox::warning(this, tr("Unknown client"),
                              tr("No credentials found for %1.").arg(PlainTextBox::clipped(clientName)));
        return;
    }
    // A receiver may finish the test inside the emission; its outcome then
    // stands instead of the request.
    m_outcomeShown = false;
    Q_EMIT connectionTestRequested(clientName, m_displayName);
    if (!m_outcomeShown)
        m_statusLabel->setText(tr("Test requested for %1").arg(PlainTextBox::clipped(clientName)));
}

void ConnectionTestWidget::showEmptyState()
{
    // The hint gives way once a client is there; an outcome shown meanwhile stays.
    if (!m_store || m_store->clients().isEmpty()) {
        // Recomputed each time and kept, because the advice names the database path, which may
        // change.
        m_noClientsHint = noClientsHint(m_store);
        m_statusLabel->setText(m_noClientsHint);
    } else if (!m_noClientsHint.isEmpty() && m_statusLabel->text() == m_noClientsHint) {
        m_statusLabel->setText(tr("Waiting for test"));
    }
}

void ConnectionTestWidget::showOutcome(const QString &text)
{
    m_outcomeShown = true;
    // Setting the flag tells a triggerTest() still inside its emission not to cover this outcome
    // with the request line.
    m_statusLabel->setText(PlainTextBox::clipped(text));
}

} // namespace tooling
