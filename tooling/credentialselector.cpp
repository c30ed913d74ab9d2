#include "tooling/credentialselector.h"

#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tooling/clientfilter.h"
#include "tooling/plaintextbox.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include <optional>

namespace tooling {

CredentialSelector::CredentialSelector(skills::CredentialStore *store, QWidget *parent)
    : QWidget(parent)
    , m_store(store)
    , m_filter(new ClientFilter(this))
    , m_clientList(new QComboBox(this))
    , m_serviceList(new QComboBox(this))
{
    m_clientList->setObjectName(QStringLiteral("clientList"));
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

    connect(m_filter, &ClientFilter::filterChanged, this, &CredentialSelector::rebuild);

    connect(m_clientList, &QComboBox::currentTextChanged, this, &CredentialSelector::handleClientChanged);
    // By index, not text: two keys may read alike, and the key is what is reported.
    connect(m_serviceList, &QComboBox::currentIndexChanged, this, &CredentialSelector::handleServiceChanged);

    rebuild();
}

void CredentialSelector::rebuild()
{
    // The operator's choice outlives the rebuild when it is still stored, so
    // a change elsewhere in the store never moves the selection under them.
    const QString client = m_clientList->currentText();
    const QString service = selectedService();
    m_clientList->clear();
    m_serviceList->clear();
    if (!m_store)
        return;
    // The service list is filled only by the client reaction that the first
    // name's becoming current sets off; filling it here as well would list
    // every key twice.
    QStringList names;
    for (const skills::ClientProfile &profile : m_store->clients())
        names.append(profile.name);
    m_clientList->addItems(m_filter->apply(names));
    if (client.isEmpty())
        return;
    const int clientRow = m_clientList->findText(client, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (clientRow < 0)
        return;
    m_clientList->setCurrentIndex(clientRow);
    const int serviceRow = m_serviceList->findData(service, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (serviceRow >= 0)
        m_serviceList->setCurrentIndex(serviceRow);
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
    m_serviceList->clear();
    if (m_store)
        // The list holds names exactly as stored: of "Acme" and "acme" each
        // entry shows its own services, which a lookup ignoring case would not.
        if (const std::optional<skills::ClientProfile> profile = m_store->clientForListedName(client)) {
            // The operator reads the service's name; owners get the key it is filed under.
            for (const QString &key : profile->services.keys())
                m_serviceList->addItem(skills::ServiceCatalog::displayNameOf(key), key);
        }
    Q_EMIT selectionChanged(client, selectedService());
}

void CredentialSelector::handleServiceChanged()
{
    Q_EMIT selectionChanged(m_clientList->currentText(), selectedService());
}

} // namespace tooling
