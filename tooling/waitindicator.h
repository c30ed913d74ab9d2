#ifndef TOOLING_WAITINDICATOR_H
#define TOOLING_WAITINDICATOR_H

#include <QElapsedTimer>
#include <QString>
#include <QWidget>

class QLabel;
class QPushButton;
class QShortcut;
class QTimer;

namespace tooling {

/*! \brief Shows, while a window waits for a service, what it waits for, how
 *  long it has waited so far and a Cancel button.
 *
 * Hidden when nothing is waited for. Cancel, or Escape anywhere in the window
 * while Cancel is offered, only says the operator stopped waiting
 * (cancelled()); what was sent is the owner's to finish or drop.
 */
class WaitIndicator : public QWidget
{
    Q_OBJECT

public:
    explicit WaitIndicator(QWidget *parent = nullptr);

    /*! Shows \a what (for example "Testing Acme's Deputy connection") with
     *  the time waited, counting from now; Cancel only when \a cancellable. */
    void start(const QString &what, bool cancellable = true);
    /*! Hides the indicator; no cancelled() follows. */
    void stop();
    bool isWaiting() const { return m_waiting; }
    /*! What the indicator says right now. */
    QString text() const;

Q_SIGNALS:
    void cancelled();

private:
    void tick();
    void cancel();

    QLabel *m_label;
    QPushButton *m_cancelButton;
    QShortcut *m_escape;
    QTimer *m_timer;
    QElapsedTimer m_elapsed;
    QString m_what;
    bool m_waiting = false;
};

} // namespace tooling

#endif
