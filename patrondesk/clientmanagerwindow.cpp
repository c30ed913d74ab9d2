#include "patrondesk/clientmanagerwindow.h"

#include "skills/credentialstore.h"
#include "tooling/clientfilter.h"
#include "tooling/databaselabel.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QListWidget>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QTextEdit>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

ClientManagerWindow::ClientManagerWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_filter(new tooling::ClientFilter(this))
    , m_clientList(new QListWidget(this))
    , m_detailsView(new QTextEdit(this))
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_detailsView->setObjectName(QStringLiteral("detailsView"));

    setWindowTitle(tr("Client Credential Manager"));
    m_detailsView->setReadOnly(true);
    m_detailsView->setAcceptRichText(false);

    // List and details side by side; the operator drags the divider.
    auto *listPane = new QWidget(this);
    auto *listLayout = new QVBoxLayout(listPane);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(m_filter);
    listLayout->addWidget(m_clientList);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->addWidget(listPane);
    splitter->addWidget(m_detailsView);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);
    connect(m_filter, &tooling::ClientFilter::filterChanged, this, &ClientManagerWindow::populateClients);

    auto *refresh = new QAction(tr("Refresh"), this);
    refresh->setObjectName(QStringLiteral("refreshAction"));
    refresh->setShortcut(QKeySequence::Refresh);
    connect(refresh, &QAction::triggered, this, &ClientManagerWindow::handleRefresh);
    QToolBar *controls = addToolBar(tr("Controls"));
    controls->addAction(refresh);

    connect(m_clientList, &QListWidget::currentTextChanged, this, &ClientManagerWindow::handleClientSelection);
    if (m_store)
        connect(m_store, &skills::CredentialStore::storeChanged, this, &ClientManagerWindow::populateClients);

    populateClients();
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));
    statusBar()->showMessage(tr("Loaded %1 clients").arg(m_clientList->count()));
}

void ClientManagerWindow::populateClients()
{
    ++m_populations;
    // The operator's choice stays across every change of the store while the
    // client is still stored; otherwise the first client is shown.
    const QListWidgetItem *current = m_clientList->currentItem();
    const QString chosen = current ? current->text() : QString();
    const QSignalBlocker blocker(m_clientList);
    m_clientList->clear();
    const QList<skills::ClientProfile> clients = m_store ? m_store->clients() : QList<skills::ClientProfile>();
    QStringList names;
    for (const skills::ClientProfile &client : clients)
        names.append(client.name);
    const QStringList shown = m_filter->apply(names);
    m_clientList->addItems(shown);

    if (clients.isEmpty()) {
        m_detailsView->setPlainText(
            tr("No clients configured. Add one with setupwizard or setupconsole, or connect a QuickBooks account "
               "in ledgerprobe (File → Connect New Account)."));
        return;
    }
    if (shown.isEmpty()) {
        m_detailsView->setPlainText(tr("No client matches the filter."));
        return;
    }
    qsizetype row = chosen.isEmpty() ? -1 : shown.indexOf(chosen);
    if (row < 0)
        row = 0;
    m_clientList->setCurrentRow(int(row));
    if (const std::optional<skills::ClientProfile> client = m_store->clientForListedName(shown.at(row)))
        displayClient(*client);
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
