#ifndef TOOLING_CREDENTIALSELECTOR_H
#define TOOLING_CREDENTIALSELECTOR_H

#include <QString>
#include <QWidget>

class QComboBox;
class QModelIndex;

namespace skills {
class CredentialStore;
}

namespace tooling {

class ClientFilter;
class ClientListModel;
class ClientSortFilterModel;

/*! \brief Two drop-down lists side by side: a client of the credential store and
 *  one of the credential sets stored for it, under a filter for the client list.
 *
 * The set list shows each set by its service's display name and reports the
 * key it is filed under (selectedService(), selectionChanged()).
 *
 * Clients are listed as people read them (the store keeps its own order), and
 * only those the filter matches.
 *
 * Reads the store, never writes it, and follows its changes row by row: the
 * chosen client stays chosen while it is stored, and its set list is read
 * again only when that client changed, keeping the chosen set while the
 * client still holds it.
 */
class CredentialSelector : public QWidget
{
    Q_OBJECT

public:
    explicit CredentialSelector(skills::CredentialStore *store, QWidget *parent = nullptr);

    QString selectedClient() const;
    /*! The key of the chosen set ("qbo", "xero", ...), not the name shown. */
    QString selectedService() const;
    /*! Replaces the set list's tool tip, for owners to say what the list means to them. */
    void setServiceListHint(const QString &text);
    ClientFilter *filter() const { return m_filter; }

public Q_SLOTS:
    /*! Fills both lists again from the store. The chosen client stays
     *  chosen while it is stored, and its chosen set while it holds it;
     *  otherwise the first client (and its first set) is chosen. The lists
     *  follow the store by themselves; this is for owners that want them
     *  read afresh now. */
    void rebuild();

Q_SIGNALS:
    /*! Every report carries both current texts; a change of the chosen
     *  client may report the same state again, so listeners treat each as
     *  the current state. */
    void selectionChanged(const QString &client, const QString &service);

private:
    void handleClientChanged(const QString &client);
    void handleServiceChanged();
    void handleRowsChanged(const QModelIndex &topLeft, const QModelIndex &bottomRight);

    skills::CredentialStore *m_store = nullptr;
    ClientListModel *m_model = nullptr;
    ClientSortFilterModel *m_proxy = nullptr;
    ClientFilter *m_filter = nullptr;
    QComboBox *m_clientList = nullptr;
    QComboBox *m_serviceList = nullptr;
    QString m_listedClient;       // whose sets the set list holds
    bool m_choiceLeaving = false; // the chosen client's row is being removed
};

} // namespace tooling

#endif
