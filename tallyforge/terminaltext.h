#ifndef TALLYFORGE_TERMINALTEXT_H
#define TALLYFORGE_TERMINALTEXT_H

#include <QByteArray>

namespace tallyforge {

/*! \brief What a service's reply may show on an operator's terminal.
 *
 * A terminal acts on escape sequences: a reply could retitle the window,
 * rewrite lines already shown or worse. Control and format characters other
 * than line feed and tab become U+FFFD, as do bytes that are not UTF-8; a
 * pipe or a file gets the reply as it came.
 */
class TerminalText
{
public:
    static QByteArray shown(const QByteArray &reply);
};

} // namespace tallyforge

#endif
