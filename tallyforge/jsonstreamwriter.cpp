#include "tallyforge/jsonstreamwriter.h"

#include <QTextStream>

namespace tallyforge {

JsonStreamWriter::JsonStreamWriter(QTextStream &out)
    : m_out(out)
{ }

void JsonStreamWriter::indent()
{
    for (qsizetype level = 0; level < m_nonEmpty.size(); ++level)
        m_buffer.append(QStringView(u"    "));
}

void JsonStreamWriter::write(QStringView text)
{
    m_buffer.append(text);
}

void JsonStreamWriter::flushIfLarge()
{
    // The stream converts what it is given in one go; handing it the text in
    // large pieces keeps its per-call cost out of the loop.
    if (m_buffer.size() >= 64 * 1024) {
        m_out << m_buffer;
        m_buffer.clear();
    }
}

void JsonStreamWriter::beforeValue()
{
    if (m_afterKey) {
        m_afterKey = false;
        return;
    }
    // An element of an array: on a line of its own, after a comma when it is
    // not the first.
    if (!m_nonEmpty.isEmpty()) {
        if (m_nonEmpty.last())
            write(u",\n");
        m_nonEmpty.last() = true;
        indent();
    }
}

void JsonStreamWriter::open(char bracket)
{
    beforeValue();
    m_buffer.append(QLatin1Char(bracket));
    m_buffer.append(QLatin1Char('\n'));
    m_nonEmpty.append(false);
}

void JsonStreamWriter::close(char bracket)
{
    const bool nonEmpty = m_nonEmpty.last();
    m_nonEmpty.removeLast();
    if (nonEmpty)
        m_buffer.append(QLatin1Char('\n'));
    indent();
    m_buffer.append(QLatin1Char(bracket));
    flushIfLarge();
}

void JsonStreamWriter::beginObject()
{
    open('{');
}

void JsonStreamWriter::endObject()
{
    close('}');
}

void JsonStreamWriter::beginArray()
{
    open('[');
}

void JsonStreamWriter::endArray()
{
    close(']');
}

void JsonStreamWriter::key(QStringView name)
{
    if (m_nonEmpty.last())
        write(u",\n");
    m_nonEmpty.last() = true;
    indent();
    m_buffer.append(QLatin1Char('"'));
    m_buffer.append(name); // the writer's own keys need no escapes
    write(u"\": ");
    m_afterKey = true;
}

void JsonStreamWriter::value(QStringView text)
{
    beforeValue();
    writeString(text);
}

void JsonStreamWriter::value(bool flag)
{
    beforeValue();
    write(flag ? QStringView(u"true") : QStringView(u"false"));
}

void JsonStreamWriter::value(qint64 number)
{
    beforeValue();
    m_buffer.append(QString::number(number));
}

void JsonStreamWriter::nullValue()
{
    beforeValue();
    write(u"null");
}

void JsonStreamWriter::finish()
{
    m_buffer.append(QLatin1Char('\n'));
    m_out << m_buffer;
    m_buffer.clear();
}

void JsonStreamWriter::writeString(QStringView text)
{
    // The escapes QJsonDocument writes: the two that JSON requires, the short
    // forms of five control characters, \u00XX for the other control
    // characters and \uXXXX for a surrogate without its pair; everything else
    // goes out as it is.
    static const char hex[] = "0123456789abcdef";
    const auto escapeCode = [](QString &into, char16_t code) {
        into.append(QStringView(u"\\u"));
        for (int shift = 12; shift >= 0; shift -= 4)
            into.append(QLatin1Char(hex[(code >> shift) & 0xf]));
    };
    QString &into = m_buffer;
    into.append(QLatin1Char('"'));
    qsizetype plainFrom = 0;
    const auto flushPlain = [&](qsizetype upTo) {
        if (upTo > plainFrom)
            into.append(text.mid(plainFrom, upTo - plainFrom));
    };
    for (qsizetype at = 0; at < text.size(); ++at) {
        const QChar c = text.at(at);
        const char16_t u = c.unicode();
        if (u >= 0x20 && u != u'"' && u != u'\\' && !c.isSurrogate())
            continue;
        if (c.isHighSurrogate() && at + 1 < text.size() && text.at(at + 1).isLowSurrogate()) {
            ++at;
            continue;
        }
        flushPlain(at);
        plainFrom = at + 1;
        switch (u) {
            case u'"':
                into.append(QStringView(u"\\\""));
                break;
            case u'\\':
                into.append(QStringView(u"\\\\"));
                break;
            case u'\b':
                into.append(QStringView(u"\\b"));
                break;
            case u'\f':
                into.append(QStringView(u"\\f"));
                break;
            case u'\n':
                into.append(QStringView(u"\\n"));
                break;
            case u'\r':
                into.append(QStringView(u"\\r"));
                break;
            case u'\t':
                into.append(QStringView(u"\\t"));
                break;
            default:
                escapeCode(into, u);
                break;
        }
    }
    flushPlain(text.size());
    into.append(QLatin1Char('"'));
}

} // namespace tallyforge
