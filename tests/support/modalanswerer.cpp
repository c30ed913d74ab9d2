/*
 * Answers modal dialogs from a 5 ms timer. poll() looks at the application's active modal widget,
 * skips one already handled, and passes a new one to handle(). handle() records what the dialog
 * shows in m_seen, then answers it with the next queued Answer. The timer fires inside any running
 * event loop, so a dialog shown with exec() is answered from within that call.
 */
#include "tests/support/modalanswerer.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDialog>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>

ModalAnswerer::ModalAnswerer(QObject *parent)
    : QObject(parent)
{
    m_timer.setInterval(5);
    connect(&m_timer, &QTimer::timeout, this, &ModalAnswerer::poll);
    m_timer.start();
}

ModalAnswerer::~ModalAnswerer() = default;

void ModalAnswerer::poll()
{
    QWidget *modal = QApplication::activeModalWidget();
    if (!modal || !modal->isVisible())
        return;
    // m_handled holds guarded pointers, and a deleted widget reads as null, so a new dialog that
    // reuses its address is not taken for one already answered.
    for (const QPointer<QWidget> &done : std::as_const(m_handled)) {
        if (done == modal)
            return;
    }
    m_handled.append(modal);
    handle(modal);
}

void ModalAnswerer::handle(QWidget *modal)
{
    // The answer is consumed whatever kind of dialog appears; with none queued, the default Answer
    // is Accept.
    const Answer answer = m_answers.isEmpty() ? Answer() : m_answers.takeFirst();
    Seen seen;
    seen.title = modal->windowTitle();

    if (auto *box = qobject_cast<QMessageBox *>(modal)) {
        switch (box->icon()) {
            case QMessageBox::Information:
                seen.kind = QStringLiteral("information");
                break;
            case QMessageBox::Warning:
                seen.kind = QStringLiteral("warning");
                break;
            case QMessageBox::Critical:
                seen.kind = QStringLiteral("critical");
                break;
            case QMessageBox::Question:
                seen.kind = QStringLiteral("question");
                break;
            default:
                seen.kind = QStringLiteral("box");
                break;
        }
        seen.text = box->text();
        seen.informativeText = box->informativeText();
        seen.textFormat = box->textFormat();
        if (auto *informative = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel")))
            seen.informativeTextFormat = informative->textFormat();
        for (QAbstractButton *button : box->buttons())
            seen.buttons.append(button->text());
        m_seen.append(seen);
        // before runs only for message boxes, after the record is appended, so the test can read
        // seen() while the box is still open.
        if (answer.before)
            answer.before();

        QAbstractButton *target = nullptr;
        // The loop has no break, so the last button whose text matches wins; no match falls
        // through to Ok.
        if (answer.kind == Answer::ClickButton) {
            for (QAbstractButton *button : box->buttons()) {
                if (button->text() == answer.value)
                    target = button;
            }
        } else if (answer.kind == Answer::Reject) {
            target = box->escapeButton();
            if (!target)
                target = box->button(QMessageBox::Cancel);
        }
        // The order of choice is the chosen button, then Ok, then the first button. A box with no
        // buttons is rejected. So Accept clicks Ok, and Reject on a box with neither an escape nor
        // a Cancel button also clicks Ok.
        if (!target)
            target = box->button(QMessageBox::Ok);
        if (!target && !box->buttons().isEmpty())
            target = box->buttons().first();
        if (target)
            target->click();
        else
            box->done(QDialog::Rejected);
        return;
    }

    seen.kind = QString::fromLatin1(modal->metaObject()->className());
    if (auto *input = qobject_cast<QInputDialog *>(modal)) {
        seen.kind = QStringLiteral("input");
        seen.text = input->labelText();
        m_seen.append(seen);
        if (answer.kind == Answer::EnterText) {
            input->setTextValue(answer.value);
            input->done(QDialog::Accepted);
        } else if (answer.kind == Answer::Reject) {
            input->done(QDialog::Rejected);
        } else {
            // ClickButton and Accept both accept the input dialog with its current text.
            input->done(QDialog::Accepted);
        }
        return;
    }

    m_seen.append(seen);
    if (auto *dialog = qobject_cast<QDialog *>(modal)) {
        if (answer.kind == Answer::EnterText) {
            // Only the first QLineEdit found among the dialog's children gets the text.
            if (auto *edit = dialog->findChild<QLineEdit *>())
                edit->setText(answer.value);
        }
        dialog->done(answer.kind == Answer::Reject ? QDialog::Rejected : QDialog::Accepted);
    } else {
        modal->close();
    }
}
