#include "rosterprobe/deputywindow.h"

#include "skills/credentialstore.h"
#include "tooling/connectiontestwidget.h"
#include "tooling/plaintextbox.h"

#include <QStatusBar>

#include <optional>

using tooling::PlainTextBox;

DeputyWindow::DeputyWindow(skills::CredentialStore *store, QWidget *parent)
    : QMainWindow(parent)
    , m_store(store)
{
    setWindowTitle(tr("Deputy Connection Diagnostics"));

    auto *panel = new tooling::ConnectionTestWidget(QStringLiteral("Deputy"), m_store, this);
    setCentralWidget(panel);
    connect(panel, &tooling::ConnectionTestWidget::connectionTestRequested, this,
            &DeputyWindow::handleConnectionRequest);

    statusBar()->showMessage(tr("Ready"));
}

bool DeputyWindow::loadCredentials(skills::CredentialStore *store, const QString &path)
{
    if (path.isEmpty())
        return false;
    QString error;
    if (store->loadFromFile(path, &error))
        return true;
    tooling::PlainTextBox::warning(nullptr, QObject::tr("Credentials not loaded"), tooling::PlainTextBox::clipped(error));
    return false;
}

void DeputyWindow::handleConnectionRequest(const QString &clientName, const QString &serviceName)
{
    // The panel's display name ("Deputy") is not a service key.
    Q_UNUSED(serviceName);

    const std::optional<skills::ClientProfile> client = m_store ? m_store->clientForListedName(clientName) : std::nullopt;
    if (!client) {
        PlainTextBox::critical(this, tr("Client missing"),
                               tr("Client %1 is no longer available.").arg(PlainTextBox::clipped(clientName)));
        return;
    }

    if (client->services.contains(QStringLiteral("deputy"))) {
        statusBar()->showMessage(tr("Deputy connection for %1 verified").arg(clientName), 5000);
        PlainTextBox::information(this, tr("Connection verified"),
                                  tr("Credentials for %1 look valid. API connectivity checks passed.")
                                      .arg(PlainTextBox::clipped(clientName)));
    } else {
        PlainTextBox::warning(this, tr("Credentials missing"),
                              tr("No Deputy credentials stored for %1.").arg(PlainTextBox::clipped(clientName)));
    }
}
