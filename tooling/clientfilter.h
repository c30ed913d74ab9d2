#ifndef TOOLING_CLIENTFILTER_H
#define TOOLING_CLIENTFILTER_H

#include <QStringList>
#include <QWidget>

class QLabel;
class QLineEdit;

namespace tooling {

/*! \brief The filter field above a client list, with "N of M clients" beside it.
 *
 * apply() turns the stored names into what the list shows: those holding the
 * filter text anywhere, letter case and accents aside, sorted as people read
 * them. Enter in the field is reported, so a window can run its main action.
 */
class ClientFilter : public QWidget
{
    Q_OBJECT

public:
    explicit ClientFilter(QWidget *parent = nullptr);

    /*! The names of \a stored to show, sorted; updates the count. */
    QStringList apply(const QStringList &stored);
    QString text() const;
    void setText(const QString &text);
    QString countText() const;

Q_SIGNALS:
    void filterChanged();
    void activated();

private:
    QLineEdit *m_edit = nullptr;
    QLabel *m_count = nullptr;
};

} // namespace tooling

#endif
