#ifndef TALLYFORGE_TERMINALTEXT_H
#define TALLYFORGE_TERMINALTEXT_H

#include <QByteArray>
#include <QString>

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
    enum class Lines { Keep, Replace };
    /*! The one filter for every value from the database or a service on its
     *  way to a terminal: control and format characters (by code point, the
     *  tag characters included) and lone surrogates become U+FFFD; line
     *  feeds and tabs stay when \a lines says so. */
    static QString plain(const QString &text, Lines lines = Lines::Replace);
    static QByteArray shown(const QByteArray &reply);
};

} // namespace tallyforge

#endif
