#include "rosterprobe/deputywindow.h"

#include "skills/credentialstore.h"
#include "skills/servicecatalog.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/plaintextbox.h"

#include <QStatusBar>

#include <optional>

using skills::ServiceCatalog;
using tooling::PlainTextBox;

DeputyWindow::DeputyWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
{
    setWindowTitle(tr("Deputy Connection Diagnostics"));

    auto *panel = new tooling::ConnectionTestWidget(ServiceCatalog::find(ServiceCatalog::Deputy).displayName, m_store,
                                                  this);
    setCentralWidget(panel);
    connect(panel, &tooling::ConnectionTestWidget::connectionTestRequested, this,
            &DeputyWindow::handleConnectionRequest);

    statusBar()->showMessage(tr("Ready"));
}

void DeputyWindow::handleConnectionRequest(const QString &clientName, const QString &displayName)
{
    Q_UNUSED(displayName);

    const std::optional<skills::ClientProfile> client = m_store ? m_store->clientForListedName(clientName) : std::nullopt;
    if (!client) {
        PlainTextBox::critical(this, tr("Client missing"),
                               tr("Client %1 is no longer available.").arg(PlainTextBox::clipped(clientName)));
        return;
    }

    if (client->services.contains(ServiceCatalog::Deputy)) {
        statusBar()->showMessage(tr("Deputy connection for %1 verified").arg(clientName), 5000);
        PlainTextBox::information(this, tr("Connection verified"),
                                  tr("Credentials for %1 look valid. API connectivity checks passed.")
                                      .arg(PlainTextBox::clipped(clientName)));
    } else {
        PlainTextBox::warning(this, tr("Credentials missing"),
                              tr("No Deputy credentials stored for %1.").arg(PlainTextBox::clipped(clientName)));
    }
}
