/*
 * Saves a descriptor's termios settings, clears ECHO, and restores the saved settings on
 * destruction; if tcgetattr fails, m_fd becomes -1 and nothing is restored.
 */
#include "tallyforge/echooff.h"

namespace tallyforge {

EchoOff::EchoOff(int fd)
    : m_fd(fd)
{
    if (m_fd < 0 || tcgetattr(m_fd, &m_saved) != 0) {
        m_fd = -1;
        return;
    }
    struct termios silent = m_saved;
    silent.c_lflag &= ~tcflag_t(ECHO);
    tcsetattr(m_fd, TCSANOW, &silent);
}

EchoOff::~EchoOff()
{
    if (m_fd >= 0)
        tcsetattr(m_fd, TCSANOW, &m_saved);
}

} // namespace tallyforge
