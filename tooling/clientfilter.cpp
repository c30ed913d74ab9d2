#include "tooling/clientfilter.h"

#include "skills/namecollation.h"
#include "tooling/plaintextbox.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>

namespace tooling {

ClientFilter::ClientFilter(QWidget *parent)
    : QWidget(parent)
    , m_edit(new QLineEdit(this))
    , m_count(new QLabel(this))
{
    m_edit->setObjectName(QStringLiteral("clientFilter"));
    m_edit->setPlaceholderText(tr("Filter clients"));
    m_edit->setClearButtonEnabled(true);
    m_count->setObjectName(QStringLiteral("clientCount"));
    m_count->setTextFormat(Qt::PlainText);

    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_edit, 1);
    layout->addWidget(m_count);

    connect(m_edit, &QLineEdit::textChanged, this, &ClientFilter::filterChanged);
    connect(m_edit, &QLineEdit::returnPressed, this, &ClientFilter::activated);
}

QStringList ClientFilter::apply(const QStringList &stored)
{
    QStringList shown;
    const QString needle = m_edit->text();
    for (const QString &name : stored) {
        if (skills::NameCollation::matches(name, needle))
            shown.append(name);
    }
    skills::NameCollation::sort(shown);
    m_count->setText(tr("%1 of %2 clients").arg(shown.size()).arg(stored.size()));
    return shown;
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

} // namespace tooling
