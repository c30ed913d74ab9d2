#ifndef TOOLING_CREDENTIALSELECTOR_H
#define TOOLING_CREDENTIALSELECTOR_H

#include <QString>
#include <QWidget>

class QComboBox;

namespace skills {
class CredentialStore;
}

namespace tooling {

class ClientFilter;

/*! \brief Two drop-down lists side by side: a client of the credential store and
 *  one of the service keys stored for it, under a filter for the client list.
 *
 * Clients are listed as people read them (the store keeps its own order), and
 * only those the filter matches.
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
    ClientFilter *filter() const { return m_filter; }

Q_SIGNALS:
    /*! Every report carries both current texts; a rebuild may report the same
     *  state more than once, so listeners treat each as the current state. */
    void selectionChanged(const QString &client, const QString &service);

private:
    void handleClientChanged(const QString &client);
    void handleServiceChanged(const QString &service);

    skills::CredentialStore *m_store = nullptr;
    ClientFilter *m_filter = nullptr;
    QComboBox *m_clientList = nullptr;
    QComboBox *m_serviceList = nullptr;
};

} // namespace tooling

#endif
