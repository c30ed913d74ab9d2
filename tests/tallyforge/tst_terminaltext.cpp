/*
 * Checks, row by row, that TerminalText::shown replaces escape, control, bidi, tag and non-UTF-8
 * sequences in raw reply bytes with a replacement mark, while ordinary text, line breaks, tabs and
 * emoji pass through. It also checks that TerminalText::plain applies the same filter to a QString
 * and additionally replaces newlines and tabs.
 */
#include "tallyforge/terminaltext.h"

#include <QTest>

using tallyforge::TerminalText;

class tst_TerminalText : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void shown_data();
    void shown();
};

void tst_TerminalText::shown_data()
{
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("expected");

    // These are the UTF-8 bytes of QChar::ReplacementCharacter; the plain() comparison in shown()
    // relies on the two agreeing.
    const QByteArray replacement = "\xef\xbf\xbd";
    QTest::newRow("plain JSON stays") << QByteArray("{\n\t\"name\": \"Café\"\n}")
                                      << QByteArray("{\n\t\"name\": \"Café\"\n}");
    // Only the two control bytes are replaced, one mark each; the printable text between them
    // stays.
    QTest::newRow("escape sequence") << QByteArray("a\x1b]0;owned\x07z")
                                     << "a" + replacement + "]0;owned" + replacement + "z";
    // Carriage return and backspace each become a mark, unlike the newline and tab in the plain
    // JSON row.
    QTest::newRow("carriage return and backspace") << QByteArray("ok\r\bx") << "ok" + replacement + replacement + "x";
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b"
                                              "2Jz")
                                << "a" + replacement + "2Jz";
    QTest::newRow("bidi override") << QByteArray("a\xe2\x80\xaez") << "a" + replacement + "z";
    QTest::newRow("not UTF-8") << QByteArray("a\xffz") << "a" + replacement + "z";
    // Outside the basic plane: two UTF-16 units that are no format
    // character one by one, but one invisible tag character together.
    QTest::newRow("tag characters") << QByteArray("a\xf3\xa0\x81\x81\xf3\xa0\x81\xbfz")
                                    << "a" + replacement + replacement + "z";
    // A visible four-byte character outside the basic plane passes untouched, unlike the tag
    // characters above.
    QTest::newRow("emoji stays") << QByteArray("a\xf0\x9f\x93\x92z") << QByteArray("a\xf0\x9f\x93\x92z");
}

void tst_TerminalText::shown()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    QCOMPARE(TerminalText::shown(reply), expected);
    // A stored name or key gets the same filter, and loses its line breaks too.
    const QString one = TerminalText::plain(QString::fromUtf8(reply));
    // For the JSON row, plain must turn its two newlines and one tab into three marks, where shown
    // keeps them.
    QCOMPARE(one,
             QString::fromUtf8(expected)
                 .replace(u'\n', QChar::ReplacementCharacter)
                 .replace(u'\t', QChar::ReplacementCharacter));
}

QTEST_GUILESS_MAIN(tst_TerminalText)
#include "tst_terminaltext.moc"
