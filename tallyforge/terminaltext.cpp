#include "tallyforge/terminaltext.h"

#include <QString>

namespace tallyforge {

QByteArray TerminalText::shown(const QByteArray &reply)
{
    // Decoding turns every byte that is not UTF-8 into U+FFFD already.
    QString text = QString::fromUtf8(reply);
    for (QChar &c : text) {
        if (c == u'\n' || c == u'\t')
            continue;
        const QChar::Category category = c.category();
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            c = QChar::ReplacementCharacter;
    }
    return text.toUtf8();
}

} // namespace tallyforge
