#ifndef ROSTERPROBE_DEPUTYWINDOW_H
#define ROSTERPROBE_DEPUTYWINDOW_H

#include <QMainWindow>
#include <QString>

namespace skills {
class CredentialStore;
}

/*! \brief The Deputy diagnostic window: a connection test panel whose test
 *  checks that the chosen client has a "deputy" credential set on file.
 *
 * The check is local; no request goes to Deputy.
 */
class DeputyWindow : public QMainWindow
{
    Q_OBJECT

public:
    explicit DeputyWindow(skills::CredentialStore *store, QWidget *parent = nullptr);

public Q_SLOTS:
    void handleConnectionRequest(const QString &clientName, const QString &displayName);

private:
    skills::CredentialStore *m_store = nullptr;
};

#endif
