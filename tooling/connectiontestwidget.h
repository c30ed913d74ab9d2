#ifndef TOOLING_CONNECTIONTESTWIDGET_H
#define TOOLING_CONNECTIONTESTWIDGET_H

#include <QString>
#include <QWidget>

class QLabel;

namespace skills {
class CredentialStore;
}

namespace tooling {

class CredentialSelector;

/*! \brief A test panel for one outside service: prompt, client selector,
 *  "Test Connection" button and status line.
 *
 * It only checks that the chosen client is in the store and then hands the
 * test itself to its owner through connectionTestRequested(). The selector
 * follows the store row by row, so it always lists the current clients and
 * keeps the operator's choice while it is still stored. While the store
 * holds no client at all, the status line says how to add one.
 */
class ConnectionTestWidget : public QWidget
{
    Q_OBJECT

public:
    /*! \a displayName is what the operator reads for the service ("Deputy"), not its key. */
    ConnectionTestWidget(const QString &displayName, skills::CredentialStore *store, QWidget *parent = nullptr);
    ~ConnectionTestWidget() override;

    /*! The client chosen in the selector; empty when none. */
    QString selectedClient() const;

public Q_SLOTS:
    void triggerTest();
    /*! Shows how the last test ended, so the label never keeps saying a
     *  test was requested after it has failed. */
    void showOutcome(const QString &text);

Q_SIGNALS:
    /*! \a displayName is the one given at construction, not the selector's service key. */
    void connectionTestRequested(const QString &clientName, const QString &displayName);
    /*! The chosen client changed, or may have (the list was rebuilt). */
    void clientChosen(const QString &clientName);

private:
    /*! With no client stored, the status line says how to add one. */
    void showEmptyState();
    QString m_displayName;
    skills::CredentialStore *m_store = nullptr;
    CredentialSelector *m_selector = nullptr;
    QLabel *m_statusLabel = nullptr;
    /*! The empty state's advice as last shown, which names files that may change. */
    QString m_noClientsHint;
    bool m_outcomeShown = false;
};

} // namespace tooling

#endif
