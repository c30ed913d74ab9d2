#ifndef TALLYFORGE_INTERRUPTWATCH_H
#define TALLYFORGE_INTERRUPTWATCH_H

#include <QObject>

#include <csignal>

class QSocketNotifier;

namespace tallyforge {

/*! \brief Turns Ctrl+C (SIGINT) into a signal on the event loop while it
 *  lives, so a command can end what it started before it exits. The
 *  program's earlier handling of SIGINT comes back when it is destroyed.
 *
 * One at a time per process.
 */
class InterruptWatch : public QObject
{
    Q_OBJECT

public:
    explicit InterruptWatch(QObject *parent = nullptr);
    ~InterruptWatch() override;

    bool isActive() const { return m_notifier != nullptr; }
    int count() const { return m_count; }

Q_SIGNALS:
    /*! \a count: how many interrupts came so far, this one included. */
    void interrupted(int count);

private:
    static void handle(int);

    QSocketNotifier *m_notifier = nullptr;
    struct sigaction m_previous = {};
    int m_count = 0;
};

} // namespace tallyforge

#endif
