#include "tallyforge/terminaltext.h"

#include <QString>

namespace tallyforge {

QString TerminalText::plain(const QString &text, Lines lines)
{
    // By code point: the tag characters (U+E0000 on) and other format
    // characters outside the basic plane come as two UTF-16 units, neither
    // of which is a format character on its own.
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        char32_t code = text.at(i).unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(code) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            units = 2;
        }
        const bool line = code == u'\n' || code == u'\t';
        const QChar::Category category = QChar::category(code);
        if ((line && lines == Lines::Keep)
            || (category != QChar::Other_Control && category != QChar::Other_Format
                && category != QChar::Other_Surrogate))
            shown.append(QStringView(text).mid(i, units));
        else
            shown.append(QChar::ReplacementCharacter);
        i += units - 1;
    }
    return shown;
}

QByteArray TerminalText::shown(const QByteArray &reply)
{
    // Decoding turns every byte that is not UTF-8 into U+FFFD already.
    return plain(QString::fromUtf8(reply), Lines::Keep).toUtf8();
}

} // namespace tallyforge
