/*
 * Checks tooling::PlainTextBox against QMessageBox. clipped shortens text to a limit, counting the
 * ellipsis, without splitting a surrogate pair. Each of the four static boxes must show the same
 * kind, title and buttons and return the same answer as its QMessageBox counterpart, differing
 * only in using plain text. setTexts and setLabelText must force plain text on a hand-built box
 * and on a label. ModalAnswerer records each modal box and answers it, so the static calls return.
 */
#include "tests/support/modalanswerer.h"
#include "tooling/plaintextbox.h"

#include <QLabel>
#include <QMessageBox>
#include <QTest>

#include <functional>

using tooling::PlainTextBox;

namespace {

using BoxFunction = std::function<QMessageBox::StandardButton(
    QWidget *, const QString &, const QString &, QMessageBox::StandardButtons, QMessageBox::StandardButton)>;

// The QMessageBox function and its plain-text counterpart, by icon name.
QPair<BoxFunction, BoxFunction> boxFunctions(const QString &kind)
{
// One name builds both lambdas, so each pair calls the same-named static on QMessageBox and on
// PlainTextBox with identical arguments.
#define TALLYFORGE_BOX_PAIR(name)                                                                                      \
    {                                                                                                                  \
        [](QWidget *p, const QString &t, const QString &x, QMessageBox::StandardButtons b,                             \
           QMessageBox::StandardButton d) { return QMessageBox::name(p, t, x, b, d); },                                \
            [](QWidget *p, const QString &t, const QString &x, QMessageBox::StandardButtons b,                         \
               QMessageBox::StandardButton d) { return PlainTextBox::name(p, t, x, b, d); }                            \
    }
    if (kind == QLatin1String("information"))
        return TALLYFORGE_BOX_PAIR(information);
    if (kind == QLatin1String("warning"))
        return TALLYFORGE_BOX_PAIR(warning);
    if (kind == QLatin1String("critical"))
        return TALLYFORGE_BOX_PAIR(critical);
    // Any kind not matched above falls back to question.
    return TALLYFORGE_BOX_PAIR(question);
#undef TALLYFORGE_BOX_PAIR
}

} // namespace

class tst_PlainTextBox : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void clipped_data();
    void clipped();
    void boxesDifferFromQMessageBoxOnlyInTextFormat_data();
    void boxesDifferFromQMessageBoxOnlyInTextFormat();
    void handBuiltBoxAndLabel();
};

void tst_PlainTextBox::clipped_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("maxLength");
    QTest::addColumn<QString>("expected");

    const QChar ellipsis(0x2026);
    const QString smile = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    QTest::addRow("short stays") << QStringLiteral("abc") << 5 << QStringLiteral("abc");
    QTest::addRow("exactly the limit stays") << QStringLiteral("abcde") << 5 << QStringLiteral("abcde");
    // The ellipsis counts toward the limit: abcdef with limit 5 keeps four letters plus the
    // ellipsis, five units.
    QTest::addRow("one over is cut") << QStringLiteral("abcdef") << 5 << QStringLiteral("abcd") + ellipsis;
    // The two-unit character sits at units 4 and 5; keeping four units would split it, so only abc
    // and the ellipsis remain, four units in all.
    QTest::addRow("pair is not split") << QStringLiteral("abc") + smile + QStringLiteral("xyz") << 5
                                       << QStringLiteral("abc") + ellipsis;
    // 1000 units at the default limit leave MaxOutsideLength minus one units plus the ellipsis.
    QTest::addRow("default limit") << QString(1000, QLatin1Char('y')) << int(PlainTextBox::MaxOutsideLength)
                                   << QString(int(PlainTextBox::MaxOutsideLength) - 1, QLatin1Char('y')) + ellipsis;
}

void tst_PlainTextBox::clipped()
{
    QFETCH(QString, text);
    QFETCH(int, maxLength);
    QFETCH(QString, expected);

    QCOMPARE(PlainTextBox::clipped(text, maxLength), expected);
    // The default-limit row also checks that the one-argument overload gives the same result.
    if (maxLength == PlainTextBox::MaxOutsideLength)
        QCOMPARE(PlainTextBox::clipped(text), expected);
}

void tst_PlainTextBox::boxesDifferFromQMessageBoxOnlyInTextFormat_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QMessageBox::StandardButtons>("buttons");
    QTest::addColumn<QString>("answer"); // button to click; empty: the default answer

    QTest::addRow("information, Ok") << QStringLiteral("information") << QMessageBox::StandardButtons(QMessageBox::Ok)
                                     << QString();
    QTest::addRow("warning, Save and Discard")
        << QStringLiteral("warning") << (QMessageBox::Save | QMessageBox::Discard | QMessageBox::Cancel)
        << QStringLiteral("Discard");
    QTest::addRow("critical, Retry and Cancel")
        << QStringLiteral("critical") << (QMessageBox::Retry | QMessageBox::Cancel) << QStringLiteral("Retry");
    QTest::addRow("question, Yes and No")
        << QStringLiteral("question") << (QMessageBox::Yes | QMessageBox::No) << QStringLiteral("No");
}

void tst_PlainTextBox::boxesDifferFromQMessageBoxOnlyInTextFormat()
{
    QFETCH(QString, kind);
    QFETCH(QMessageBox::StandardButtons, buttons);
    QFETCH(QString, answer);

    // Bold, colour and a link, so rich rendering would differ from the literal text that the plain
    // box must show.
    const QString text =
        QStringLiteral("<b style=\"color:red\">ACCOUNT SUSPENDED</b> <a href=\"https://x.test\">Pay now</a>");
    QWidget parent;
    ModalAnswerer answerer;
    const auto [qt, plain] = boxFunctions(kind);
    QList<QMessageBox::StandardButton> results;
    // The answerer is armed before each call so both boxes receive the same answer; the
    // QMessageBox one is recorded first, the plain one second.
    for (const BoxFunction &show : {qt, plain}) {
        if (answer.isEmpty())
            answerer.accept();
        else
            answerer.clickButton(answer);
        results.append(show(&parent, QStringLiteral("Title"), text, buttons, QMessageBox::NoButton));
    }

    QCOMPARE(answerer.count(), 2);
    const ModalAnswerer::Seen asQt = answerer.seen().at(0);
    const ModalAnswerer::Seen asPlain = answerer.seen().at(1);
    QCOMPARE(asPlain.kind, kind);
    QCOMPARE(asPlain.kind, asQt.kind);
    QCOMPARE(asPlain.title, asQt.title);
    QCOMPARE(asPlain.buttons, asQt.buttons);
    // The same answer must yield the same returned button from both.
    QCOMPARE(results.at(1), results.at(0));
    // The plain box keeps the markup as its literal text.
    QCOMPARE(asPlain.text, text);
    QCOMPARE(asPlain.textFormat, Qt::PlainText);
}

void tst_PlainTextBox::handBuiltBoxAndLabel()
{
    // Markup with an image tag and bold, used as text that must be shown literally.
    const QString markup = QStringLiteral("<img src=\"/etc/hostname\"><b>bold</b>");
    QMessageBox box;
    PlainTextBox::setTexts(&box, markup, markup);
    QCOMPARE(box.textFormat(), Qt::PlainText);
    QCOMPARE(box.text(), markup);
    QCOMPARE(box.informativeText(), markup);
    // Exactly two labels inside the box show the markup, one for the text and one for the
    // informative text, and each must itself be plain, not only the box's textFormat.
    const QList<QLabel *> labels = box.findChildren<QLabel *>();
    int showingMarkup = 0;
    for (const QLabel *label : labels) {
        if (label->text() == markup) {
            ++showingMarkup;
            QCOMPARE(label->textFormat(), Qt::PlainText);
        }
    }
    QCOMPARE(showingMarkup, 2);

    QLabel label;
    // A standalone label must also end up plain, with the markup kept as its text.
    PlainTextBox::setLabelText(&label, markup);
    QCOMPARE(label.textFormat(), Qt::PlainText);
    QCOMPARE(label.text(), markup);
}

QTEST_MAIN(tst_PlainTextBox)

#include "tst_plaintextbox.moc"
