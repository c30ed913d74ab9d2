#ifndef TOOLING_CREDENTIALSELECTOR_H
#define TOOLING_CREDENTIALSELECTOR_H

#include <QString>
#include <QWidget>

class QComboBox;

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief Two drop-down lists side by side: a client of the credential store and
 *  one of the service keys stored for it.
 *
 * Reads the store, never writes it, and does not follow its changes by itself:
 * owners call rebuild(), which keeps the chosen client and service when the
 * store still holds them.
 */
class CredentialSelector : public QWidget
{
    Q_OBJECT

public:
    explicit CredentialSelector(skills::CredentialStore *store, QWidget *parent = nullptr);

    void rebuild();
    QString selectedClient() const;
    QString selectedService() const;

Q_SIGNALS:
    /*! Every report carries both current texts; a rebuild may report the same
     *  state more than once, so listeners treat each as the current state. */
    void selectionChanged(const QString &client, const QString &service);

private:
    void handleClientChanged(const QString &client);
    void handleServiceChanged(const QString &service);

    skills::CredentialStore *m_store = nullptr;
    QComboBox *m_clientList = nullptr;
    QComboBox *m_serviceList = nullptr;
};

} // namespace tooling

#endif
