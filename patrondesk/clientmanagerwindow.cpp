#include "patrondesk/clientmanagerwindow.h"

#include "skills/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QJsonDocument>
#include <QJsonObject>
#include <QListWidget>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

ClientManagerWindow::ClientManagerWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_clientList(new QListWidget(this))
    , m_detailsView(new QTextEdit(this))
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_detailsView->setObjectName(QStringLiteral("detailsView"));

    setWindowTitle(tr("Client Credential Manager"));
    m_detailsView->setReadOnly(true);
    m_detailsView->setAcceptRichText(false);

    auto *central = new QWidget(this);
    auto *layout = new QVBoxLayout(central);
    layout->addWidget(m_clientList);
    layout->addWidget(m_detailsView);
    setCentralWidget(central);

    auto *refresh = new QAction(tr("Refresh"), this);
    connect(refresh, &QAction::triggered, this, &ClientManagerWindow::handleRefresh);
    QToolBar *controls = addToolBar(tr("Controls"));
    controls->addAction(refresh);

    connect(m_clientList, &QListWidget::currentTextChanged, this, &ClientManagerWindow::handleClientSelection);
    if (m_store)
        connect(m_store, &skills::CredentialStore::storeChanged, this, &ClientManagerWindow::populateClients);

    populateClients();
    statusBar()->showMessage(tr("Loaded %1 clients").arg(m_clientList->count()));
}

void ClientManagerWindow::populateClients()
{
    ++m_populations;
    // The operator's choice stays across every change of the store while the
    // client is still stored; otherwise the first client is shown.
    const QListWidgetItem *current = m_clientList->currentItem();
    const QString chosen = current ? current->text() : QString();
    m_clientList->clear();
    const QList<skills::ClientProfile> clients = m_store ? m_store->clients() : QList<skills::ClientProfile>();
    for (const skills::ClientProfile &client : clients)
        m_clientList->addItem(client.name);

    if (clients.isEmpty()) {
        m_detailsView->setPlainText(tr("No clients configured."));
        return;
    }
    qsizetype row = 0;
    if (!chosen.isEmpty()) {
        const auto named = std::find_if(clients.cbegin(), clients.cend(),
                                        [&chosen](const skills::ClientProfile &client) { return client.name == chosen; });
        if (named != clients.cend())
            row = named - clients.cbegin();
    }
    m_clientList->setCurrentRow(int(row));
    displayClient(clients.at(row));
}

void ClientManagerWindow::displayClient(const skills::ClientProfile &profile)
{
    // Only the fields that say where a set points. Secrets, tokens, scopes and
    // realm identifiers stay out of the window whatever the set holds.
    QJsonObject services;
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        QJsonObject service;
        service.insert(QStringLiteral("clientId"), it.value().clientId);
        service.insert(QStringLiteral("environment"), it.value().environment);
        service.insert(QStringLiteral("region"), it.value().region);
        services.insert(it.key(), service);
    }
    QJsonObject summary;
    summary.insert(QStringLiteral("name"), profile.name);
    summary.insert(QStringLiteral("services"), services);

    m_detailsView->setPlainText(QString::fromUtf8(QJsonDocument(summary).toJson(QJsonDocument::Indented)));
}

void ClientManagerWindow::handleClientSelection()
{
    QListWidgetItem *current = m_clientList->currentItem();
    const QString name = current ? current->text() : QString();
    if (name.isEmpty()) {
        m_detailsView->clear();
        return;
    }

    const std::optional<skills::ClientProfile> client = m_store ? m_store->clientForListedName(name) : std::nullopt;
    if (client)
        displayClient(*client);
    else
        tooling::PlainTextBox::warning(this, tr("Missing client"),
                                       tr("Client %1 could not be found.").arg(tooling::PlainTextBox::clipped(name)));
}

void ClientManagerWindow::handleRefresh()
{
    // Reads the file again: what other programs wrote shows at once, not only
    // when the store next notices it.
    const quint64 before = m_populations;
    QString error;
    if (m_store && !m_store->reload(&error)) {
        statusBar()->showMessage(tr("Refresh failed: %1").arg(tooling::PlainTextBox::clipped(error)), 5000);
        return;
    }
    // A closed store reloads nothing and says nothing; the list is shown anew all the same.
    if (m_populations == before)
        populateClients();
    statusBar()->showMessage(tr("Refreshed"), 2000);
}
