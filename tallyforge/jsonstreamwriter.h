#ifndef TALLYFORGE_JSONSTREAMWRITER_H
#define TALLYFORGE_JSONSTREAMWRITER_H

#include <QString>
#include <QVarLengthArray>

class QTextStream;

namespace tallyforge {

/*! \brief Writes an indented JSON document straight to a stream, laid out
 *  byte for byte as QJsonDocument::Indented lays it out.
 *
 * status over tens of thousands of sets spent most of its time building and
 * sorting QJsonObjects; writing as it goes costs a fraction. The caller writes
 * an object's keys in sorted order, as QJsonObject would hold them, so the
 * documented output does not change.
 */
class JsonStreamWriter
{
public:
    explicit JsonStreamWriter(QTextStream &out);

    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    /*! Starts a member of the open object; its value follows. */
    void key(QStringView name);

    void value(QStringView text);
    void value(bool flag);
    // A bare literal would otherwise turn into the bool overload.
    void value(const char16_t *) = delete;
    void value(qint64 number);
    void nullValue();

    /*! Ends the document with the newline QJsonDocument puts after it. */
    void finish();

private:
    void beforeValue();
    void open(char bracket);
    void close(char bracket);
    void indent();
    void write(QStringView text);
    void flushIfLarge();
    void writeString(QStringView text);

    QTextStream &m_out;
    QString m_buffer;
    // One entry per open container: whether it holds anything yet.
    QVarLengthArray<bool, 8> m_nonEmpty;
    bool m_afterKey = false;
};

} // namespace tallyforge

#endif
