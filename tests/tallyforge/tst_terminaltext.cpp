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

    const QByteArray replacement = "\xef\xbf\xbd";
    QTest::newRow("plain JSON stays") << QByteArray("{\n\t\"name\": \"Café\"\n}") << QByteArray("{\n\t\"name\": \"Café\"\n}");
    QTest::newRow("escape sequence") << QByteArray("a\x1b]0;owned\x07z") << "a" + replacement + "]0;owned" + replacement + "z";
    QTest::newRow("carriage return and backspace") << QByteArray("ok\r\bx") << "ok" + replacement + replacement + "x";
    QTest::newRow("C1 control") << QByteArray("a\xc2\x9b" "2Jz") << "a" + replacement + "2Jz";
    QTest::newRow("bidi override") << QByteArray("a\xe2\x80\xaez") << "a" + replacement + "z";
    QTest::newRow("not UTF-8") << QByteArray("a\xffz") << "a" + replacement + "z";
}

void tst_TerminalText::shown()
{
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, expected);
    QCOMPARE(TerminalText::shown(reply), expected);
}

QTEST_GUILESS_MAIN(tst_TerminalText)
#include "tst_terminaltext.moc"
