#include "patrondesk/clientmanagerwindow.h"

#include "skills/credentialfields.h"
#include "skills/credentialstore.h"
#include "skills/emptystoreadvice.h"
#include "skills/servicecatalog.h"
#include "tooling/clientfilter.h"
#include "tooling/databaselabel.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QClipboard>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QVBoxLayout>

#include <algorithm>
#include <optional>

using tooling::PlainTextBox;

namespace {

// Everything in the details comes from the shared database: never rendered as markup.
QLabel *plainLabel(const QString &text, const QString &objectName, QWidget *parent)
{
    auto *label = new QLabel(parent);
    label->setObjectName(objectName);
    PlainTextBox::setLabelText(label, text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    return label;
}

QLabel *heading(const QString &text, const QString &objectName, qreal scale, QWidget *parent)
{
    QLabel *label = plainLabel(PlainTextBox::clipped(text), objectName, parent);
    QFont font = label->font();
    font.setBold(true);
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    label->setWordWrap(true);
    return label;
}

// The fields a set shows, in this order; a secret shows only whether it is
// stored. Labels and object names come from the field table.
const skills::CredentialFields::Member kShownFields[] = {
    &skills::ServiceCredential::clientId,     &skills::ServiceCredential::environment,
    &skills::ServiceCredential::region,       &skills::ServiceCredential::accessToken,
    &skills::ServiceCredential::refreshToken, &skills::ServiceCredential::expiresAt,
};

QLabel *fieldValue(const QString &value, const QString &objectName, QWidget *parent)
{
    return plainLabel(value.isEmpty() ? ClientManagerWindow::tr("—") : PlainTextBox::clipped(value), objectName,
                      parent);
}

QLabel *tokenPresence(const QString &token, const QString &objectName, QWidget *parent)
{
    // Whether one is stored says enough; its value never leaves the store.
    return plainLabel(token.isEmpty() ? ClientManagerWindow::tr("Not stored") : ClientManagerWindow::tr("Stored"),
                      objectName, parent);
}

} // namespace

ClientManagerWindow::ClientManagerWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_filter(new tooling::ClientFilter(this))
    , m_clientList(new QListWidget(this))
    , m_detailsView(new QScrollArea(this))
    , m_copyJson(new QAction(tr("Copy as JSON"), this))
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_detailsView->setObjectName(QStringLiteral("detailsView"));
    m_detailsView->setWidgetResizable(true);

    setWindowTitle(tr("Client Credential Manager"));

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
    m_copyJson->setObjectName(QStringLiteral("copyJsonAction"));
    m_copyJson->setToolTip(tr("Copy the shown client's non-secret fields to the clipboard as JSON"));
    connect(m_copyJson, &QAction::triggered, this, &ClientManagerWindow::handleCopyAsJson);
    QToolBar *controls = addToolBar(tr("Controls"));
    controls->addAction(refresh);
    controls->addAction(m_copyJson);
    m_detailsView->setContextMenuPolicy(Qt::ActionsContextMenu);
    m_detailsView->addAction(m_copyJson);

    connect(m_clientList, &QListWidget::currentTextChanged, this, &ClientManagerWindow::handleClientSelection);
    if (m_store)
        connect(m_store, &skills::CredentialStore::storeChanged, this, &ClientManagerWindow::populateClients);
        connect(m_store, &skills::CredentialStore::clientsChanged, this, &ClientManagerWindow::populateClients);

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
        showMessage(skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::AnyClient,
                                                   m_store ? m_store->databasePath() : QString(),
                                                   QStringLiteral("patrondesk")));
        return;
    }
    if (shown.isEmpty()) {
        showMessage(tr("No client matches the filter."));
        return;
    }
    qsizetype row = chosen.isEmpty() ? -1 : shown.indexOf(chosen);
    if (row < 0)
        row = 0;
    m_clientList->setCurrentRow(int(row));
    if (const std::optional<skills::ClientProfile> client = m_store->clientForListedName(shown.at(row)))
        displayClient(*client);
}

QByteArray ClientManagerWindow::summaryJson(const skills::ClientProfile &profile)
{
    // Only the fields that say where a set points. Secrets, tokens, scopes and
    // realm identifiers stay out whatever the set holds.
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
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}

void ClientManagerWindow::displayClient(const skills::ClientProfile &profile)
{
    auto *page = new QWidget(m_detailsView);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(heading(profile.name, QStringLiteral("clientName"), 1.25, page));

    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        const skills::ServiceCredential &set = it.value();
        // A frame and a label rather than a group box: a group box's title
        // takes "&" for a shortcut, and keys from the database may hold one.
        auto *box = new QFrame(page);
        box->setObjectName(QStringLiteral("serviceSet"));
        box->setFrameShape(QFrame::StyledPanel);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->addWidget(heading(skills::ServiceCatalog::displayNameOf(it.key()), QStringLiteral("serviceTitle"),
                                     1.0, box));
        auto *fields = new QFormLayout;
        for (const skills::CredentialFields::Member member : kShownFields) {
            const skills::CredentialFields::Field &field = skills::CredentialFields::of(member);
            const QString objectName = QLatin1String(field.name);
            fields->addRow(tr("%1:").arg(skills::CredentialFields::label(field, skills::CredentialFields::View::Details)),
                           field.secret ? tokenPresence(set.*member, objectName, box)
                                        : fieldValue(set.*member, objectName, box));
        }
        boxLayout->addLayout(fields);
        layout->addWidget(box);
    }
    layout->addStretch(1);
    m_detailsView->setWidget(page); // deletes the page shown before

    m_shownJson = summaryJson(profile);
    m_copyJson->setEnabled(true);
}

void ClientManagerWindow::showMessage(const QString &text)
{
    auto *page = new QWidget(m_detailsView);
    auto *layout = new QVBoxLayout(page);
    QLabel *message = plainLabel(text, QStringLiteral("detailsMessage"), page);
    message->setWordWrap(true);
    layout->addWidget(message);
    layout->addStretch(1);
    m_detailsView->setWidget(page);

    m_shownJson.clear();
    m_copyJson->setEnabled(false);
}

void ClientManagerWindow::handleCopyAsJson()
{
    if (m_shownJson.isEmpty())
        return;
    QGuiApplication::clipboard()->setText(QString::fromUtf8(m_shownJson));
    statusBar()->showMessage(tr("Copied as JSON"), 2000);
}

void ClientManagerWindow::handleClientSelection()
{
    QListWidgetItem *current = m_clientList->currentItem();
    const QString name = current ? current->text() : QString();
    if (name.isEmpty()) {
        showMessage(QString());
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
