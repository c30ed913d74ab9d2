#include "tooling/waitindicator.h"

#include "tooling/plaintextbox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>

namespace tooling {

WaitIndicator::WaitIndicator(QWidget *parent)
    : QWidget(parent)
    , m_label(new QLabel(this))
    , m_cancelButton(new QPushButton(tr("Cancel"), this))
    // The window's, not the button's: the keyboard is in the list or the
    // filter while the operator waits, not on Cancel. Active only while the
    // indicator shows.
    , m_escape(new QShortcut(QKeySequence(Qt::Key_Escape), this))
    , m_timer(new QTimer(this))
{
    setObjectName(QStringLiteral("waitIndicator"));
    m_label->setObjectName(QStringLiteral("waitLabel"));
    PlainTextBox::setLabelText(m_label, QString());
    m_cancelButton->setObjectName(QStringLiteral("cancelWaitButton"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_label);
    layout->addWidget(m_cancelButton);
    m_timer->setInterval(1000);
    connect(m_timer, &QTimer::timeout, this, &WaitIndicator::tick);
    connect(m_cancelButton, &QPushButton::clicked, this, &WaitIndicator::cancel);
    m_escape->setContext(Qt::WindowShortcut);
    connect(m_escape, &QShortcut::activated, this, &WaitIndicator::cancel);
    hide();
}

void WaitIndicator::start(const QString &what, bool cancellable)
{
    m_what = what;
    m_cancelButton->setVisible(cancellable);
    m_escape->setEnabled(cancellable);
    m_waiting = true;
    m_elapsed.start();
    m_timer->start();
    m_cancelButton->setAccessibleName(tr("Cancel: %1").arg(what));
    tick();
    show();
}

void WaitIndicator::stop()
{
    m_waiting = false;
    m_timer->stop();
    hide();
}

void WaitIndicator::cancel()
{
    if (!m_waiting)
        return;
    stop();
    Q_EMIT cancelled();
}

QString WaitIndicator::text() const
{
    return m_label->text();
}

void WaitIndicator::tick()
{
    // Rounded: a timer may fire a little early, and the first tick must read 1 s.
    const qint64 seconds = m_elapsed.isValid() ? (m_elapsed.elapsed() + 500) / 1000 : 0;
    m_label->setText(tr("%1 \u2014 waiting %2 s").arg(PlainTextBox::clipped(m_what)).arg(seconds));
}

} // namespace tooling
