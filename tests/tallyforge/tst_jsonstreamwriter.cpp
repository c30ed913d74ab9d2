/*
 * Checks that JsonStreamWriter's streamed output is byte for byte the same as QJsonDocument's
 * indented serialization of the same object. Each data row places a different string in field "a"
 * of two identical array elements. The writer calls mirror the expected object's shape key by key.
 * Keys are written in alphabetical order because QJsonObject serializes its keys sorted, so the
 * streamed order has to match that.
 */
#include "tallyforge/jsonstreamwriter.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>
#include <QTextStream>

using tallyforge::JsonStreamWriter;

// Monitoring scripts may compare the status document as text, so the writer
// must lay it out exactly as QJsonDocument did.
class TestJsonStreamWriter : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void matchesQJsonDocument_data();
    void matchesQJsonDocument();
};

void TestJsonStreamWriter::matchesQJsonDocument_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("plain") << QStringLiteral("Client 00001");
    QTest::newRow("quotes and backslashes") << QStringLiteral("a \"b\" \\c\\");
    // Mixes control characters that JSON gives short escapes (tab, newline, return, backspace,
    // form feed) with two that have none.
    QTest::newRow("control characters") << QStringLiteral("tab\there\nnew\rret\bbs\ffeed") + QChar(0x01) + QChar(0x1f);
    // Characters outside ASCII, including one outside the Basic Multilingual Plane stored as a
    // surrogate pair.
    QTest::newRow("non-Latin") << QStringLiteral("Ärzte Müller · 東京 · ") + QString::fromUcs4(U"\U0001F600");
    // Unpaired surrogates are not valid UTF-16, so this row checks that both writers turn them
    // into the same bytes.
    QTest::newRow("lone surrogates") << QString(QChar(0xd800)) + QStringLiteral("x") + QChar(0xdc00);
    // A null QString must come out as the same empty JSON string.
    QTest::newRow("empty") << QString();
}

void TestJsonStreamWriter::matchesQJsonDocument()
{
    QFETCH(QString, text);

    const QJsonObject element{{QStringLiteral("a"), text},
                              {QStringLiteral("b"), QJsonValue(QJsonValue::Null)},
                              {QStringLiteral("c"), QJsonObject{{QStringLiteral("d"), true}}},
                              {QStringLiteral("e"), QJsonValue(qint64(-1234567890123))}};
    const QJsonObject expected{{QStringLiteral("empty"), QJsonArray()},
                               {QStringLiteral("list"), QJsonArray{element, element}},
                               {QStringLiteral("no"), false}};

    QString written;
    {
        // The inner scope destroys the stream at its end, so all buffered text is in written
        // before the comparison.
        QTextStream out(&written);
        JsonStreamWriter json(out);
        json.beginObject();
        json.key(u"empty");
        json.beginArray();
        json.endArray();
        json.key(u"list");
        json.beginArray();
        for (int copy = 0; copy < 2; ++copy) {
            json.beginObject();
            json.key(u"a");
            json.value(text);
            json.key(u"b");
            json.nullValue();
            json.key(u"c");
            json.beginObject();
            json.key(u"d");
            json.value(true);
            json.endObject();
            json.key(u"e");
            // The value lies outside 32-bit range, which checks 64-bit integer output against
            // QJsonDocument's.
            json.value(qint64(-1234567890123));
            json.endObject();
        }
        json.endArray();
        json.key(u"no");
        json.value(false);
        json.endObject();
        json.finish();
    }
    // toJson returns UTF-8 bytes, so the written text is converted to UTF-8 before comparing.
    QCOMPARE(written.toUtf8(), QJsonDocument(expected).toJson(QJsonDocument::Indented));
}

QTEST_GUILESS_MAIN(TestJsonStreamWriter)
#include "tst_jsonstreamwriter.moc"
