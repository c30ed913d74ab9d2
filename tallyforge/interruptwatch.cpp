/*
 * Forwards SIGINT to the event loop through a process-wide pipe. The handler writes one byte per
 * interrupt. A QSocketNotifier on the read end drains the bytes and emits interrupted() once per
 * byte, with a running count. The destructor puts the earlier SIGINT action back before it closes
 * the pipe.
 */
#include "tallyforge/interruptwatch.h"

#include <QSocketNotifier>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace tallyforge {

namespace {

// The handler may only write to a pipe; the event loop reads the other end.
int interruptPipe[2] = {-1, -1};

} // namespace

void InterruptWatch::handle(int)
{
    // write() may change errno, so it is put back for the code the signal interrupted.
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(interruptPipe[1], &byte, 1);
    errno = saved;
}

InterruptWatch::InterruptWatch(QObject *parent)
    : QObject(parent)
{
    // An open pipe means another watch is live, and this one stays inactive. O_NONBLOCK keeps the
    // handler from blocking on a full pipe and ends the drain loop once the pipe is empty.
    if (interruptPipe[0] >= 0 || ::pipe2(interruptPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action = {};
    action.sa_handler = &InterruptWatch::handle;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &m_previous) != 0) {
        ::close(interruptPipe[0]);
        ::close(interruptPipe[1]);
        interruptPipe[0] = interruptPipe[1] = -1;
        return;
    }
    m_notifier = new QSocketNotifier(interruptPipe[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, [this] {
        char bytes[16];
        ssize_t read = 0;
        while ((read = ::read(interruptPipe[0], bytes, sizeof bytes)) > 0) {
            for (ssize_t index = 0; index < read; ++index)
                Q_EMIT interrupted(++m_count);
        }
    });
}

InterruptWatch::~InterruptWatch()
{
    if (!m_notifier)
        return;
    ::sigaction(SIGINT, &m_previous, nullptr);
    delete m_notifier;
    m_notifier = nullptr;
    ::close(interruptPipe[0]);
    ::close(interruptPipe[1]);
    interruptPipe[0] = interruptPipe[1] = -1;
}

} // namespace tallyforge
