#include "tooling/credentialselector.h"

#include "skills/store/credentialstore.h"
#include "skills/services/servicecatalog.h"
#include "tooling/clientfilter.h"
#include "tooling/clientlistmodel.h"
#include "tooling/clientsortfiltermodel.h"
#include "tooling/plaintextbox.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <optional>

namespace tooling {

CredentialSelector::CredentialSelector(skills::CredentialStore *store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_model(new ClientListModel(store, this))
    , m_proxy(new ClientSortFilterModel(m_model, this))
    , m_filter(new ClientFilter(this))
    , m_clientList(new QComboBox(this))
    , m_serviceList(new QComboBox(this))
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
    m_clientList->setAccessibleName(tr("Client"));
    // Measuring thousands of names would be slow, and a long one must not
    // widen the window.
    m_clientList->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_clientList->setMinimumContentsLength(24);
    m_clientList->setModel(m_proxy);
    m_filter->setModel(m_proxy);
    m_serviceList->setObjectName(QStringLiteral("serviceList"));
    m_serviceList->setToolTip(tr("The credential sets stored for the chosen client"));
    auto *serviceLabel = new QLabel(this);
    serviceLabel->setObjectName(QStringLiteral("serviceLabel"));
    PlainTextBox::setLabelText(serviceLabel, tr("Stored sets:"));
    serviceLabel->setBuddy(m_serviceList);

    auto *layout = new QVBoxLayout(this);
    layout->addWidget(m_filter);
    auto *lists = new QHBoxLayout;
    lists->addWidget(m_clientList);
    lists->addWidget(serviceLabel);
    lists->addWidget(m_serviceList);
    layout->addLayout(lists);

    connect(m_filter, &ClientFilter::leaveDownward, m_clientList, [this] { m_clientList->setFocus(); });

    // A row moving because another client came or went is no new choice.
    connect(m_clientList, &QComboBox::currentTextChanged, this, [this](const QString &client) {
        if (client != m_listedClient || client.isEmpty())
            handleClientChanged(client);
    });
    // By index, not text: two keys may read alike, and the key is what is reported.
    connect(m_serviceList, &QComboBox::currentIndexChanged, this, &CredentialSelector::handleServiceChanged);
    connect(m_proxy, &QAbstractItemModel::dataChanged, this, &CredentialSelector::handleRowsChanged);
    // A chosen client that is removed gives way to the first one, as does an
    // empty list that fills again.
    connect(m_proxy, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this](const QModelIndex &, int first, int last) {
        const int current = m_clientList->currentIndex();
        m_choiceLeaving = m_choiceLeaving || (current >= first && current <= last);
    });
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(m_proxy, signal, this, [this] {
            if ((m_choiceLeaving || m_clientList->currentIndex() < 0) && m_clientList->count() > 0)
                m_clientList->setCurrentIndex(0);
            m_choiceLeaving = false;
        });
    }

    if (m_clientList->count() > 0)
        m_clientList->setCurrentIndex(0);
    handleClientChanged(m_clientList->currentText());
}

void CredentialSelector::rebuild()
{
    m_model->resync();
    if (m_clientList->currentIndex() < 0 && m_clientList->count() > 0)
        m_clientList->setCurrentIndex(0);
    // The client may be the same while its sets are not: read them again.
    handleClientChanged(m_clientList->currentText());
}

void CredentialSelector::handleRowsChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight)
{
    // Only a change of the chosen client touches the set list.
    const int current = m_clientList->currentIndex();
    if (current >= topLeft.row() && current <= bottomRight.row())
        handleClientChanged(m_clientList->currentText());
}

QString CredentialSelector::selectedClient() const
{
    return m_clientList->currentText();
}

QString CredentialSelector::selectedService() const
{
    return m_serviceList->currentData().toString();
}

void CredentialSelector::setServiceListHint(const QString &text)
{
    m_serviceList->setToolTip(text);
}

void CredentialSelector::handleClientChanged(const QString &client)
{
    // The chosen set stays chosen while the same client still holds it.
    const QString service = client == m_listedClient ? selectedService() : QString();
    m_listedClient = client;
    const QSignalBlocker quiet(m_serviceList);
    m_serviceList->clear();
    if (m_store)
        // The list holds names exactly as stored: of "Acme" and "acme" each
        // entry shows its own services, which a lookup ignoring case would not.
        if (const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(client)) {
            // The operator reads the service's name; owners get the key it is filed under.
            for (const QString &key : profile->services.keys())
                m_serviceList->addItem(skills::ServiceCatalog::displayNameOf(key), key);
        }
    const int serviceRow = service.isEmpty()
        ? -1
        : m_serviceList->findData(service, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (serviceRow >= 0)
        m_serviceList->setCurrentIndex(serviceRow);
    Q_EMIT selectionChanged(client, selectedService());
}

void CredentialSelector::handleServiceChanged()
{
    Q_EMIT selectionChanged(m_clientList->currentText(), selectedService());
}

} // namespace tooling
