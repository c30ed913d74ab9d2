/*
 * Checks that TextTable::lines fits a four-column status table into a given width by cutting
 * columns with an ellipsis: first the unkept columns, then the kept client column, and the service
 * column last. It also checks that TextTable::wrapped breaks a note at spaces, indents
 * continuation lines by two spaces, and cuts a word that is longer than the line.
 */
#include "tallyforge/texttable.h"

#include <QTest>

using tallyforge::TextTable;

class tst_TextTable : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fitsTheWidth_data();
    void fitsTheWidth();
    void wrapsNotes_data();
    void wrapsNotes();
};

namespace {

// A header and two rows whose natural widths are 29, 7, 24 and 32; columns 0 and 1 are marked as
// kept.
TextTable statusLike()
{
    TextTable table;
    table.setKeptColumns({0, 1});
    table.addRow(
        {QStringLiteral("CLIENT"), QStringLiteral("SERVICE"), QStringLiteral("ACCESS TOKEN"), QStringLiteral("STATE")});
    table.addRow({QStringLiteral("Müller & Söhne Steuerberatung"), QStringLiteral("xero"),
                  QStringLiteral("expires 2026-12-16 15:03"), QStringLiteral("NEEDS ATTENTION: needs reconnect")});
    table.addRow({QStringLiteral("Acme"), QStringLiteral("qbo"), QStringLiteral("valid"), QStringLiteral("ok")});
    return table;
}

} // namespace

void tst_TextTable::fitsTheWidth_data()
{
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("expected");
    // Natural widths: 29 + 2 + 7 + 2 + 24 + 2 + 32 = 98.
    QTest::newRow("no width: as the cells need")
        << 0
        << QStringList{QStringLiteral("CLIENT                         SERVICE  ACCESS TOKEN              STATE"),
                       QStringLiteral("Müller & Söhne Steuerberatung  xero     expires 2026-12-16 15:03  NEEDS "
                                      "ATTENTION: needs reconnect"),
                       QStringLiteral("Acme                           qbo      valid                     ok")};
    // An empty list makes fitsTheWidth compare with the width-0 output, so a width equal to the
    // natural total of 98 must change nothing.
    QTest::newRow("wide enough: unchanged") << 98 << QStringList(); // as with no width
    // The two unkept columns shrink to 14 each: 29 + 2 + 7 + 2 + 14 + 2 + 14 = 70, exactly the
    // width.
    QTest::newRow("the other columns give way first")
        << 70
        << QStringList{QStringLiteral("CLIENT                         SERVICE  ACCESS TOKEN    STATE"),
                       QStringLiteral("Müller & Söhne Steuerberatung  xero     expires 2026-…  NEEDS ATTENTI…"),
                       QStringLiteral("Acme                           qbo      valid           ok")};
    // The unkept columns are down to one ellipsis, and the client shrinks to 9: 9 + 2 + 7 + 2 + 1
    // + 2 + 1 = 24.
    QTest::newRow("then the client, the service last")
        << 24
        << QStringList{QStringLiteral("CLIENT     SERVICE  …  …"), QStringLiteral("Müller &…  xero     …  …"),
                       QStringLiteral("Acme       qbo      …  …")};
    // The client is a lone ellipsis and the service is cut to 3: 1 + 2 + 3 + 2 + 1 + 2 + 1 = 12; a
    // column keeps at least the ellipsis.
    QTest::newRow("at last the service too")
        << 12
        << QStringList{QStringLiteral("…  SE…  …  …"), QStringLiteral("…  xe…  …  …"), QStringLiteral("…  qbo  …  …")};
}

void tst_TextTable::fitsTheWidth()
{
    QFETCH(int, width);
    QFETCH(QStringList, expected);
    const QStringList lines = statusLike().lines(width);
    // An empty expected list means the output must equal the one with no width limit.
    if (expected.isEmpty())
        expected = statusLike().lines(0);
    QCOMPARE(lines, expected);
    // Width 0 means no limit; otherwise every line, ellipses included, must fit.
    for (const QString &line : lines)
        QVERIFY2(width == 0 || line.size() <= width, qPrintable(line));
}

void tst_TextTable::wrapsNotes_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("width");
    QTest::addColumn<QStringList>("expected");
    QTest::newRow("fits") << QStringLiteral("Acme xero: note") << 20 << QStringList{QStringLiteral("Acme xero: note")};
    // The indent counts toward the width: "  refused; reconnect" is 2 + 18 = 20, and adding
    // "renewal" to the first line would make 22.
    QTest::newRow("at spaces, indented") << QStringLiteral("Acme xero: the renewal was refused; reconnect") << 20
                                         << QStringList{QStringLiteral("Acme xero: the"),
                                                        QStringLiteral("  renewal was"),
                                                        QStringLiteral("  refused; reconnect")};
    // A word that cannot fit is cut into pieces of the width minus the indent, 8 - 2 = 6
    // characters, and "x:" is left alone on the first line.
    QTest::newRow("a word longer than the line") << QStringLiteral("x: 0123456789abcdef") << 8
                                                 << QStringList{QStringLiteral("x:"), QStringLiteral("  012345"),
                                                                QStringLiteral("  6789ab"), QStringLiteral("  cdef")};
}

void tst_TextTable::wrapsNotes()
{
    QFETCH(QString, text);
    QFETCH(int, width);
    QFETCH(QStringList, expected);
    QCOMPARE(TextTable::wrapped(text, width), expected);
}

QTEST_GUILESS_MAIN(tst_TextTable)
#include "tst_texttable.moc"
