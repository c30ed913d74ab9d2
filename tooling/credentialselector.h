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
 *  one of the credential sets stored for it, under a filter for the client list.
 *
 * The set list shows each set by its service's display name and reports the
 * key it is filed under (selectedService(), selectionChanged()).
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
    /*! The key of the chosen set ("qbo", "xero", ...), not the name shown. */
    QString selectedService() const;
    /*! Replaces the set list's tool tip, for owners to say what the list means to them. */
    void setServiceListHint(const QString &text);
    ClientFilter *filter() const { return m_filter; }

Q_SIGNALS:
    /*! Every report carries both current texts; a rebuild may report the same
     *  state more than once, so listeners treat each as the current state. */
    void selectionChanged(const QString &client, const QString &service);

private:
    void handleClientChanged(const QString &client);
    void handleServiceChanged();

    skills::CredentialStore *m_store = nullptr;
    ClientFilter *m_filter = nullptr;
    QComboBox *m_clientList = nullptr;
    QComboBox *m_serviceList = nullptr;
};

} // namespace tooling

#endif
