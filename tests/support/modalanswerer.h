#ifndef TESTS_MODALANSWERER_H
#define TESTS_MODALANSWERER_H

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <functional>

/*! \brief Answers the modal dialogs a window opens during a test and records
 *  what each one said.
 *
 * Queue answers before the call that opens the boxes; each modal widget that
 * appears takes the next answer (or the default: accept / Ok). Works inside
 * nested event loops because it watches QApplication::activeModalWidget() from
 * a timer.
 */
class ModalAnswerer : public QObject
{
    Q_OBJECT

public:
    struct Seen
    {
        QString kind; // "information", "warning", "critical", "question", "input", class name otherwise
        QString title;
        QString text;
        QString informativeText;
        QStringList buttons; // button texts, for boxes
        // How the box's labels render their texts; AutoText unless a box says otherwise.
        Qt::TextFormat textFormat = Qt::AutoText;
        Qt::TextFormat informativeTextFormat = Qt::AutoText;
    };

    struct Answer
    {
        enum Kind { Accept, Reject, ClickButton, EnterText };
        Kind kind = Accept;
        QString value;                // button text (ClickButton) or text to enter (EnterText)
        std::function<void()> before; // runs after the box is recorded, before it is answered
    };

    explicit ModalAnswerer(QObject *parent = nullptr);
    ~ModalAnswerer() override;

    void accept() { m_answers.append(Answer{Answer::Accept, QString(), {}}); }
    void reject() { m_answers.append(Answer{Answer::Reject, QString(), {}}); }
    void clickButton(const QString &text) { m_answers.append(Answer{Answer::ClickButton, text, {}}); }
    /*! Clicks \a text once \a before has run, so a test can change the world while the box is up. */
    void clickButton(const QString &text, const std::function<void()> &before)
    {
        m_answers.append(Answer{Answer::ClickButton, text, before});
    }
    void enterText(const QString &text) { m_answers.append(Answer{Answer::EnterText, text, {}}); }

    const QList<Seen> &seen() const { return m_seen; }
    int count() const { return int(m_seen.size()); }
    Seen last() const { return m_seen.isEmpty() ? Seen() : m_seen.last(); }
    void forget() { m_seen.clear(); }
    int pendingAnswers() const { return int(m_answers.size()); }

private:
    void poll();
    void handle(QWidget *modal);

    QTimer m_timer;
    QList<Answer> m_answers;
    QList<Seen> m_seen;
    QList<QPointer<QWidget>> m_handled;
};

#endif
