#include "patrondesk/clientmanagerwindow.h"

#include "skills/renewal/clienthealth.h"
#include "skills/store/credentialfields.h"
#include "skills/store/credentialstore.h"
#include "skills/services/emptystoreadvice.h"
#include "skills/common/expirytime.h"
#include "skills/common/renewalcause.h"
#include "skills/services/servicecatalog.h"
#include "tooling/clientfilter.h"
#include "tooling/clientlistmodel.h"
#include "tooling/clientsortfiltermodel.h"
#include "tooling/databaselabel.h"
#include "tooling/opencredentialstore.h"
#include "tooling/plaintextbox.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QFormLayout>
#include <QFrame>
#include <QGuiApplication>
#include <QHeaderView>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeySequence>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QSplitter>
#include <QStatusBar>
#include <QToolBar>
#include <QTreeView>
#include <QVBoxLayout>

using skills::ClientHealth;
using skills::SetHealth;
using tooling::ClientListModel;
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
// stored, the expiry is read as a time. Labels and object names come from the
// field table.
const skills::CredentialFields::Member kShownFields[] = {
    &skills::ServiceCredential::clientId,    &skills::ServiceCredential::environment,
    &skills::ServiceCredential::region,      &skills::ServiceCredential::realmId,
    &skills::ServiceCredential::tenantId,    &skills::ServiceCredential::endpoint,
    &skills::ServiceCredential::accessToken, &skills::ServiceCredential::refreshToken,
    &skills::ServiceCredential::expiresAt,
};

QLabel *fieldValue(const QString &value, const QString &objectName, QWidget *parent)
{
    QLabel *label =
        plainLabel(value.isEmpty() ? ClientManagerWindow::tr("—") : PlainTextBox::clipped(value), objectName, parent);
    label->setWordWrap(true);
    return label;
}

QLabel *tokenPresence(const QString &token, const QString &objectName, QWidget *parent)
{
    // Whether one is stored says enough; its value never leaves the store.
    return plainLabel(token.isEmpty() ? ClientManagerWindow::tr("Not stored") : ClientManagerWindow::tr("Stored"),
                      objectName, parent);
}

// The stored text stays beside the local time: it is what was checked
// against the database and is still right when read in another zone.
QString expiryText(const QString &stored, const SetHealth *health)
{
    if (stored.isEmpty())
        return ClientManagerWindow::tr("not stored");
    const QDateTime when = skills::parseExpiry(stored);
    if (!when.isValid())
        return ClientManagerWindow::tr("unknown (stored: %1; could not be read as a time)").arg(stored);
    const QString text = ClientManagerWindow::tr("%1 (stored: %2)").arg(skills::localTimeText(when), stored);
    if (health && health->access == SetHealth::Access::Expired)
        return ClientManagerWindow::tr("%1 — expired").arg(text);
    if (health && health->access == SetHealth::Access::Expiring)
        return ClientManagerWindow::tr("%1 — due").arg(text);
    return text;
}

QString healthText(const SetHealth &health)
{
    QStringList lines{SetHealth::stateName(health.state)};
    if (health.needsPerson())
        lines.first() = ClientManagerWindow::tr("%1 — needs attention: %2").arg(lines.first(), health.problem());
    for (const QString &warning : health.warnings)
        lines << ClientManagerWindow::tr("Note: %1").arg(warning);
    return lines.join(QLatin1Char('\n'));
}

QString renewalText(const SetHealth &health)
{
    if (!health.lastRenewal)
        return ClientManagerWindow::tr("none recorded");
    const skills::CredentialStore::RenewalRecord &last = *health.lastRenewal;
    const QString when = skills::localTimeText(last.renewedAt);
    if (last.ok)
        return ClientManagerWindow::tr("renewed at %1").arg(when);
    const QString cause = skills::RenewalCauses::name(last.cause);
    const QString text = last.message.isEmpty()
        ? ClientManagerWindow::tr("%1 at %2").arg(cause, when)
        : ClientManagerWindow::tr("%1 at %2: %3").arg(cause, when, last.message);
    // New tokens since make an old failure history.
    return health.failureStands() ? text : ClientManagerWindow::tr("%1 (over since new tokens were stored)").arg(text);
}

} // namespace

ClientManagerWindow::ClientManagerWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
    , m_model(new ClientListModel(store, this))
    , m_proxy(new tooling::ClientSortFilterModel(m_model, this))
    , m_filter(new tooling::ClientFilter(this))
    , m_attention(new QCheckBox(this))
    , m_clientList(new QTreeView(this))
    , m_detailsView(new QScrollArea(this))
    , m_copyJson(new QAction(tr("Copy as JSON"), this))
    , m_total(new QLabel(this))
{
    setWindowTitle(tr("patrondesk — Client Credentials"));
    setAccessibleName(windowTitle());
    m_model->setHealthJudged(true);
    m_filter->setModel(m_proxy);

    m_attention->setObjectName(QStringLiteral("attentionFilter"));
    m_attention->setToolTip(tr("Show only the clients a person must see to now"));
    connect(m_attention, &QCheckBox::toggled, m_proxy, &tooling::ClientSortFilterModel::setAttentionOnly);

    setUpClientList();
    buildPanes();
    buildActions();
    followModel();

    m_total->setObjectName(QStringLiteral("clientTotal"));
    m_total->setTextFormat(Qt::PlainText);
    statusBar()->addWidget(m_total, 1);
    statusBar()->addPermanentWidget(new tooling::DatabaseLabel(m_store, this));

    updateCounts();
    keepAClientChosen();
    if (!m_clientList->currentIndex().isValid())
        handleClientSelection();
}

void ClientManagerWindow::setUpClientList()
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_clientList->setAccessibleName(tr("Clients"));
    // A chosen client that is removed gives way to the first one. Connected
    // before the view is, which moves its current row on the same signal.
    connect(m_proxy, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex &, int first, int last) {
        const int current = m_clientList->currentIndex().row();
        m_choiceLeaving = m_choiceLeaving || (current >= first && current <= last);
    });
    m_clientList->setModel(m_proxy);
    m_clientList->setRootIsDecorated(false);
    m_clientList->setUniformRowHeights(true);
    m_clientList->setAllColumnsShowFocus(true);
    m_clientList->setSelectionMode(QAbstractItemView::SingleSelection);
    m_clientList->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_clientList->setTextElideMode(Qt::ElideRight);
    // The names as wide as they are (the header measures at most its
    // precision's rows, so thousands cost no more than a thousand), health in
    // the rest. The list scrolls sideways before a long name widens the window.
    QHeaderView *header = m_clientList->header();
    header->setStretchLastSection(true);
    header->setSectionResizeMode(ClientListModel::NameColumn, QHeaderView::ResizeToContents);
    // Either column sorts: names as people read them, or health worst first.
    header->setSortIndicator(ClientListModel::NameColumn, Qt::AscendingOrder);
    m_clientList->setSortingEnabled(true);
}

void ClientManagerWindow::buildPanes()
{
    m_detailsView->setObjectName(QStringLiteral("detailsView"));
    m_detailsView->setWidgetResizable(true);

    // List and details side by side; the operator drags the divider.
    auto *listPane = new QWidget(this);
    auto *listLayout = new QVBoxLayout(listPane);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->addWidget(m_filter);
    listLayout->addWidget(m_attention);
    listLayout->addWidget(m_clientList);
    auto *splitter = new QSplitter(Qt::Horizontal, this);
    splitter->setObjectName(QStringLiteral("splitter"));
    splitter->addWidget(listPane);
    splitter->addWidget(m_detailsView);
    splitter->setStretchFactor(1, 1);
    splitter->setChildrenCollapsible(false);
    setCentralWidget(splitter);
}

void ClientManagerWindow::buildActions()
{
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
}

void ClientManagerWindow::followModel()
{
    connect(m_filter, &tooling::ClientFilter::leaveDownward, this, [this] {
        m_clientList->setFocus(Qt::TabFocusReason);
        keepAClientChosen();
    });

    connect(m_clientList->selectionModel(), &QItemSelectionModel::currentChanged, this,
            &ClientManagerWindow::handleClientSelection);
    connect(m_proxy, &QAbstractItemModel::dataChanged, this, &ClientManagerWindow::shownRowsChanged);
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(m_proxy, signal, this, [this] {
            if (m_choiceLeaving && m_proxy->rowCount() > 0)
                m_clientList->setCurrentIndex(m_proxy->index(0, ClientListModel::NameColumn));
            m_choiceLeaving = false;
            keepAClientChosen();
            updateCounts();
        });
    }
    connect(m_proxy, &QAbstractItemModel::modelReset, this, [this] {
        keepAClientChosen();
        updateCounts();
    });
    // The proxy reports a removal before its source has made it: the total
    // is counted again once the source is done.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
        connect(m_model, signal, this, &ClientManagerWindow::updateCounts);
    connect(m_model, &ClientListModel::attentionCountChanged, this, &ClientManagerWindow::updateCounts);
}

void ClientManagerWindow::updateCounts()
{
    const int total = m_model->rowCount();
    const int shown = m_proxy->rowCount();
    m_total->setText(
        m_proxy->filtering()
            ? tr("%1 of %2 shown").arg(QLocale().toString(shown), tooling::ClientFilter::clientCount(total))
            : tooling::ClientFilter::clientCount(total));
    m_attention->setText(tr("Needs attention (%1)").arg(QLocale().toString(m_model->attentionCount())));
}

void ClientManagerWindow::keepAClientChosen()
{
    // The operator's choice stays while it is listed; with none, the first
    // shown client is.
    if (m_clientList->currentIndex().isValid() || m_proxy->rowCount() == 0) {
        if (m_proxy->rowCount() == 0)
            handleClientSelection();
        return;
    }
    m_clientList->setCurrentIndex(m_proxy->index(0, ClientListModel::NameColumn));
}

void ClientManagerWindow::shownRowsChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    // Another client's change leaves the details alone.
    const QModelIndex current = m_clientList->currentIndex();
    if (current.isValid() && current.row() >= topLeft.row() && current.row() <= bottomRight.row())
        handleClientSelection();
}

QByteArray ClientManagerWindow::summaryJson(const skills::ClientProfile &profile)
{
    // The export's keys, so what is pasted reads like an export; secrets and
    // tokens stay out whatever the set holds.
    QJsonObject services;
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it) {
        QJsonObject service;
        for (const skills::CredentialFields::Field &field : skills::CredentialFields::all()) {
            if (!field.secret)
                service.insert(QLatin1String(field.key), it.value().*field.member);
        }
        services.insert(it.key(), service);
    }
    QJsonObject summary;
    summary.insert(QStringLiteral("name"), profile.name);
    summary.insert(QStringLiteral("services"), services);
    return QJsonDocument(summary).toJson(QJsonDocument::Indented);
}

void ClientManagerWindow::displayClient(const skills::ClientProfile &profile, const ClientHealth &health)
{
    auto *page = new QWidget(m_detailsView);
    auto *layout = new QVBoxLayout(page);
    layout->addWidget(heading(profile.name, QStringLiteral("clientName"), 1.25, page));

    int setIndex = 0;
    for (auto it = profile.services.cbegin(); it != profile.services.cend(); ++it, ++setIndex) {
        const skills::ServiceCredential &set = it.value();
        const SetHealth *setHealth = setIndex < health.sets.size() ? &health.sets.at(setIndex) : nullptr;
        // A frame and a label rather than a group box: a group box's title
        // takes "&" for a shortcut, and keys from the database may hold one.
        auto *box = new QFrame(page);
        box->setObjectName(QStringLiteral("serviceSet"));
        box->setFrameShape(QFrame::StyledPanel);
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->addWidget(
            heading(skills::ServiceCatalog::displayNameOf(it.key()), QStringLiteral("serviceTitle"), 1.0, box));
        auto *fields = new QFormLayout;
        if (setHealth) {
            QLabel *state = plainLabel(healthText(*setHealth), QStringLiteral("health"), box);
            state->setWordWrap(true);
            fields->addRow(tr("Health:"), state);
        }
        for (const skills::CredentialFields::Member member : kShownFields) {
            const skills::CredentialFields::Field &field = skills::CredentialFields::of(member);
            const QString objectName = QLatin1String(field.name);
            QLabel *value = nullptr;
            if (member == &skills::ServiceCredential::expiresAt)
                value = fieldValue(expiryText(set.expiresAt, setHealth), objectName, box);
            else if (field.secret)
                value = tokenPresence(set.*member, objectName, box);
            else
                value = fieldValue(set.*member, objectName, box);
            fields->addRow(
                tr("%1:").arg(skills::CredentialFields::label(field, skills::CredentialFields::View::Details)), value);
        }
        if (setHealth) {
            QLabel *renewal = plainLabel(renewalText(*setHealth), QStringLiteral("lastRenewal"), box);
            renewal->setWordWrap(true);
            fields->addRow(tr("Last renewal:"), renewal);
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
    const QModelIndex current = m_clientList->currentIndex();
    if (!current.isValid()) {
        if (m_model->rowCount() == 0)
            showMessage(skills::EmptyStoreAdvice::text(skills::EmptyStoreAdvice::Shows::AnyClient, shownDatabase(),
                                                       QStringLiteral("patrondesk")));
        else if (m_proxy->rowCount() == 0)
            showMessage(m_proxy->filterText().trimmed().isEmpty() && m_proxy->attentionOnly()
                            ? tr("No client needs attention.")
                            : tr("No client matches the filter."));
        else
            showMessage(QString());
        return;
    }
    // The row holds the client as the list last heard of it, so list and
    // details always agree.
    const int row = m_proxy->mapToSource(current).row();
    displayClient(m_model->profileAt(row), m_model->healthAt(row));
}

QString ClientManagerWindow::shownDatabase() const
{
    if (!m_store)
        return QString();
    // Not opened because it is not there: the advice names it as missing.
    const QString path = m_store->databasePath();
    return path.isEmpty() ? tooling::missingDatabase(m_store) : path;
}

void ClientManagerWindow::handleRefresh()
{
    // Reads the file again: what other programs wrote shows at once, not only
    // when the store next notices it.
    QString error;
    if (m_store && !m_store->reload(&error)) {
        statusBar()->showMessage(tr("Refresh failed: %1").arg(tooling::PlainTextBox::clipped(error)), 5000);
        return;
    }
    statusBar()->showMessage(tr("Refreshed"), 2000);
}
