#ifndef TALLYFORGE_ECHOOFF_H
#define TALLYFORGE_ECHOOFF_H

#include <termios.h>

namespace tallyforge {

/*! \brief The terminal's echo, off for the guard's lifetime, so a secret
 *  typed in is not shown. Does nothing when the descriptor is not a terminal.
 */
class EchoOff
{
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff &) = delete;
    EchoOff &operator=(const EchoOff &) = delete;

private:
    int m_fd;
    struct termios m_saved;
};

} // namespace tallyforge

#endif
