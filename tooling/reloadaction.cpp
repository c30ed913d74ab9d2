/*
 * A window action that reloads the credential store on Refresh or from the menu, and reports the
 * outcome in the window's status bar for a few seconds.
 */
#include "tooling/reloadaction.h"

#include "skills/store/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QKeySequence>
#include <QMainWindow>
#include <QStatusBar>

namespace tooling {

ReloadAction::ReloadAction(skills::CredentialStore *store, QMainWindow *window)
    : QAction(tr("Re&load Clients"), window)
    , m_store(store)
    , m_window(window)
{
    setObjectName(QStringLiteral("reloadAction"));
    setShortcut(QKeySequence::Refresh);
    connect(this, &QAction::triggered, this, &ReloadAction::reload);
}

void ReloadAction::reload()
{
    QString error;
    // With no store, nothing is reloaded and "Refreshed" is still shown. A failure shows the
    // clipped reason for 5 seconds, against 2 for success.
    if (m_store && !m_store->reload(&error)) {
        m_window->statusBar()->showMessage(tr("Refresh failed: %1").arg(PlainTextBox::clipped(error)), 5000);
        return;
    }
    m_window->statusBar()->showMessage(tr("Refreshed"), 2000);
}

} // namespace tooling
