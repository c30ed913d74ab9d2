#include "tooling/databaselabel.h"

#include "skills/store/credentialstore.h"
#include "skills/store/storeaddress.h"
#include "tooling/plaintextbox.h"

#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include <algorithm>

namespace tooling {

namespace {

// About a third of a usual status bar; the rest is for messages.
constexpr int kWidestInCharacters = 48;

} // namespace

DatabaseLabel::DatabaseLabel(const skills::CredentialStore *store, QWidget *parent)
    : QLabel(parent)
{
    setObjectName(QStringLiteral("databaseLabel"));
    setTextFormat(Qt::PlainText);
    // A PostgreSQL address as people read it: decoded, and never with a
    // password (the store refuses one).
    const QString path = store ? skills::StoreAddress::readable(store->databasePath()) : QString();
    setText(path.isEmpty() ? tr("No credential database open") : tr("Database: %1").arg(PlainTextBox::clipped(path)));
    setToolTip(path);
    setAccessibleName(text());
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

int DatabaseLabel::widestWidth() const
{
    return kWidestInCharacters * fontMetrics().averageCharWidth();
}

QSize DatabaseLabel::sizeHint() const
{
    const QSize full = QLabel::sizeHint();
    return QSize(std::min(full.width(), widestWidth()), full.height());
}

QSize DatabaseLabel::minimumSizeHint() const
{
    const QSize full = QLabel::minimumSizeHint();
    return QSize(std::min(full.width(), 12 * fontMetrics().averageCharWidth()), full.height());
}

void DatabaseLabel::paintEvent(QPaintEvent *)
{
    // Drawn shortened rather than set shortened: text() stays the whole
    // address for whoever reads it, a screen reader included.
    QPainter painter(this);
    const QRect area = contentsRect().adjusted(margin(), margin(), -margin(), -margin());
    const QString shown = fontMetrics().elidedText(text(), Qt::ElideMiddle, area.width());
    style()->drawItemText(&painter, area, int(alignment()), palette(), isEnabled(), shown, foregroundRole());
}

} // namespace tooling
