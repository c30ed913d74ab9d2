/*
 * Builds the filter row above a client list: a line edit that narrows a ClientSortFilterModel, and
 * a label counting shown clients against stored ones. Typing passes the text to the model and
 * emits filterChanged, and Enter emits activated. An unmodified Down is caught by an event filter
 * and emits leaveDownward instead of reaching the edit. The count listens to both the proxy and
 * its source, because the proxy reports removals before the source has finished them. Until
 * setModel() is called, typing only emits filterChanged.
 */
#include "tooling/clientfilter.h"

#include "tooling/clientlistmodel.h"
#include "tooling/clientsortfiltermodel.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QShortcut>

namespace tooling {

namespace {

// Counts are grouped as the operator writes numbers; the C locale, which
// groups nothing, is read as English, as the name order reads it.
QLocale countLocale()
{
    const QLocale locale;
    // Under the C locale, for example, a count of 2000 shows as "2,000" rather than "2000".
    return locale.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates) : locale;
}

} // namespace

ClientFilter::ClientFilter(QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
    , m_count(new QLabel(this))
{
    m_edit->setObjectName(QStringLiteral("clientFilter"));
    m_edit->setPlaceholderText(tr("Filter clients"));
    m_edit->setAccessibleName(tr("Filter clients"));
    m_edit->setClearButtonEnabled(true);
    // Lets eventFilter() see Down before the edit handles it.
    m_edit->installEventFilter(this);
    m_count->setObjectName(QStringLiteral("clientCount"));
    m_count->setTextFormat(Qt::PlainText);
    // Focus given to this widget passes on to the edit.
    setFocusProxy(m_edit);
    // Ctrl+F anywhere in the window comes back here.
    auto *find = new QShortcut(QKeySequence::Find, this);
    // With a window context, Ctrl+F works whichever child of the window has focus.
    find->setContext(Qt::WindowShortcut);
    connect(find, &QShortcut::activated, this, &ClientFilter::focusField);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_count);

    connect(m_edit, &QLineEdit::textChanged, this, [this](const QString &text) {
        if (m_model)
            m_model->setFilterText(text);
        Q_EMIT filterChanged();
    });
    connect(m_edit, &QLineEdit::returnPressed, this, &ClientFilter::activated);
}

void ClientFilter::setModel(ClientSortFilterModel *model)
{
    m_model = model;
    if (!m_model)
        return;
    // Text typed before a model was set takes effect at once.
    m_model->setFilterText(m_edit->text());
    // The proxy reports a removal before its source has made it, so the
    // total is counted again once the source is done.
    for (const auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved}) {
        connect(m_model, signal, this, &ClientFilter::updateCount);
        connect(m_model->clients(), signal, this, &ClientFilter::updateCount);
    }
    connect(m_model, &QAbstractItemModel::modelReset, this, &ClientFilter::updateCount);
    connect(m_model, &QAbstractItemModel::layoutChanged, this, &ClientFilter::updateCount);
    // Fills the label now rather than waiting for the first change.
    updateCount();
}

void ClientFilter::updateCount()
{
    const int shown = m_model->rowCount();
    const int stored = m_model->clients()->rowCount();
    const QLocale locale = countLocale();
    // For example, 3 shown of 2000 stored reads "3 of 2,000 clients".
    m_count->setText(tr("%1 of %2 clients").arg(locale.toString(shown), locale.toString(stored)));
}

QString ClientFilter::clientCount(int count)
{
    // Only exactly 1 takes the singular, so 0 reads "0 clients".
    return count == 1 ? tr("1 client") : tr("%1 clients").arg(countLocale().toString(count));
}

QString ClientFilter::text() const
{
    return m_edit->text();
}

void ClientFilter::setText(const QString &text)
{
    m_edit->setText(text);
}

QString ClientFilter::countText() const
{
    return m_count->text();
}

void ClientFilter::focusField()
{
    m_edit->setFocus(Qt::ShortcutFocusReason);
    m_edit->selectAll();
}

bool ClientFilter::eventFilter(QObject *watched, QEvent *event)
{
    // Down with any modifier, such as Shift, reaches the edit as usual.
    if (watched == m_edit && event->type() == QEvent::KeyPress && static_cast<QKeyEvent *>(event)->key() == Qt::Key_Down
        && static_cast<QKeyEvent *>(event)->modifiers() == Qt::NoModifier) {
        Q_EMIT leaveDownward();
        // Returning true keeps the key away from the edit.
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace tooling
