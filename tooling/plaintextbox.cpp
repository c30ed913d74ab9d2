/*
 * Makes message boxes and labels show their text as plain text, and cuts outside text to a bounded
 * length. The four box functions all go through show(). It builds a box with no buttons, sets its
 * texts through setTexts(), then adds the asked-for standard buttons one bit at a time, so their
 * order and default match the QMessageBox static functions. clipped() is the length guard, and
 * clippedForButton() adds shortcut escaping on top of it.
 */
#include "tooling/plaintextbox.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>

namespace tooling {

// A maxLength below 1 means no limit: the text comes back whole. For 305 characters and a limit of
// 300, keep is 299, and the result is 299 characters plus the ellipsis, 300 in all.
QString PlainTextBox::clipped(const QString &text, qsizetype maxLength)
{
    if (maxLength < 1 || text.size() <= maxLength)
        return text;
    // One place is held back for the ellipsis.
    qsizetype keep = maxLength - 1;
    // Never leave half of a surrogate pair before the ellipsis.
    if (keep > 0 && text.at(keep - 1).isHighSurrogate())
        --keep;
    // When the surrogate step moved keep back, the result is one character shorter than maxLength,
    // for example 298 plus the ellipsis.
    return text.left(keep) + QChar(0x2026);
}

QString PlainTextBox::clippedForButton(const QString &text)
{
    QString escaped = clipped(text);
    // Doubling runs after clipping, so the returned string can be longer than the limit by one for
    // each "&"; what a button shows keeps the clipped length.
    escaped.replace(QLatin1Char('&'), QLatin1String("&&"));
    return escaped;
}

QMessageBox::StandardButton PlainTextBox::information(QWidget *parent, const QString &title, const QString &text,
                                                      QMessageBox::StandardButtons buttons,
                                                      QMessageBox::StandardButton defaultButton)
{
    return show(parent, QMessageBox::Information, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton PlainTextBox::warning(QWidget *parent, const QString &title, const QString &text,
                                                  QMessageBox::StandardButtons buttons,
                                                  QMessageBox::StandardButton defaultButton)
{
    return show(parent, QMessageBox::Warning, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton PlainTextBox::critical(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return show(parent, QMessageBox::Critical, title, text, buttons, defaultButton);
}

QMessageBox::StandardButton PlainTextBox::question(QWidget *parent, const QString &title, const QString &text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
    return show(parent, QMessageBox::Question, title, text, buttons, defaultButton);
}

void PlainTextBox::setTexts(QMessageBox *box, const QString &text, const QString &informativeText)
{
    // The format is set before the text, so the main label never renders the text as rich text.
    box->setTextFormat(Qt::PlainText);
    box->setText(text);
    box->setInformativeText(informativeText);
    // The box's text format reaches only its main label; the informative label
    // is created on first use and would guess the format of its own text.
    if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
        informative->setTextFormat(Qt::PlainText);
}

void PlainTextBox::setLabelText(QLabel *label, const QString &text)
{
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
}

QMessageBox::StandardButton PlainTextBox::show(QWidget *parent, QMessageBox::Icon icon, const QString &title,
                                               const QString &text, QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton)
{
    // Built with NoButton so that only the loop below adds buttons, in bit order.
    QMessageBox box(icon, title, QString(), QMessageBox::NoButton, parent);
    setTexts(&box, text);
    // The same buttons, in the same order and with the same default, as the
    // QMessageBox function of the same name would give.
    auto *buttonBox = box.findChild<QDialogButtonBox *>();
    // Walks each standard-button bit from FirstButton up to LastButton and adds those set in
    // buttons.
    for (uint mask = QMessageBox::FirstButton; mask <= QMessageBox::LastButton; mask <<= 1) {
        const uint standard = uint(buttons) & mask;
        if (!standard)
            continue;
        QPushButton *button = box.addButton(QMessageBox::StandardButton(standard));
        // Once a default is chosen, every later button is only added.
        if (box.defaultButton())
            continue;
        // With no default asked for, the first button in the accept role becomes the default; with
        // Ok|Cancel that is Ok.
        const bool firstAccept = defaultButton == QMessageBox::NoButton && buttonBox
            && buttonBox->buttonRole(button) == QDialogButtonBox::AcceptRole;
        // An asked-for default is matched by its bit, whatever its position in the mask.
        if (firstAccept || (defaultButton != QMessageBox::NoButton && standard == uint(defaultButton)))
            box.setDefaultButton(button);
    }
    // An exec() result of -1 is reported as Cancel instead of being looked up as a clicked button.
    if (box.exec() == -1)
        return QMessageBox::Cancel;
    // Otherwise the clicked button is mapped back to its standard value, which is what the caller
    // receives.
    return box.standardButton(box.clickedButton());
}

} // namespace tooling
