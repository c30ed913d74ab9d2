#ifndef TOOLING_CLIENTFILTER_H
#define TOOLING_CLIENTFILTER_H

#include <QString>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace tooling {

class ClientSortFilterModel;

/*! \brief The filter field above a client list, with "N of M clients" beside it.
 *
 * Drives a ClientSortFilterModel: the list shows the clients whose name
 * holds the filter text anywhere, letter case and accents aside. Enter in
 * the field is reported, so a window can run its main action; Down is
 * reported so the window can move on into its list. Ctrl+F anywhere in the
 * window puts the keyboard back in the field.
 */
class ClientFilter : public QWidget
{
    Q_OBJECT

public:
    explicit ClientFilter(QWidget *parent = nullptr);

    /*! The model the field narrows and the count follows; not owned. */
    void setModel(ClientSortFilterModel *model);
    QString text() const;
    void setText(const QString &text);
    QString countText() const;
    /*! Puts the keyboard in the field with its text selected, ready to type over. */
    void focusField();
    QLineEdit *field() const { return m_edit; }

    /*! "1 client", "2,000 clients": a count of clients as the windows word it. */
    static QString clientCount(int count);

Q_SIGNALS:
    void filterChanged();
    void activated();
    /*! Down was pressed in the field. */
    void leaveDownward();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void updateCount();

    QLineEdit *m_edit = nullptr;
    QLabel *m_count = nullptr;
    ClientSortFilterModel *m_model = nullptr;
};

} // namespace tooling

#endif
