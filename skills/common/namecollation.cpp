/*
 * Sorts names by the operator's locale and matches filter text against names with case and accents
 * ignored. Sorting and matching work apart: sort() builds a fresh collator on each call and
 * compares with it, while matches() folds both the needle and the name with folded() and then
 * tests for a substring.
 */
#include "skills/common/namecollation.h"

#include <QLocale>

#include <algorithm>

namespace skills {

QCollator NameCollation::collator()
{
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Numeric mode compares runs of digits by their value, so "Client 9" sorts before "Client 10"
    // rather than after it.
    collator.setNumericMode(true);
    return collator;
}

void NameCollation::sort(QStringList &names)
{
    const QCollator order = collator();
    // Names that compare equal, such as "acme" and "ACME" under case-insensitive rules, keep the
    // order they came in.
    std::stable_sort(names.begin(), names.end(),
                     [&order](const QString &a, const QString &b) { return order.compare(a, b) < 0; });
}

QString NameCollation::folded(const QString &text)
{
    // Compatibility decomposition splits "é" into "e" plus a combining accent, so dropping the
    // marks below leaves "e".
    const QString decomposed = text.normalized(QString::NormalizationForm_KD);
    QString result;
    result.reserve(decomposed.size());
    for (const QChar c : decomposed) {
        const QChar::Category category = c.category();
        if (category == QChar::Mark_NonSpacing || category == QChar::Mark_SpacingCombining
            || category == QChar::Mark_Enclosing)
            continue;
        result.append(c);
    }
    // Folded rather than lower-cased, so letters whose upper and lower forms
    // have no one-to-one mapping still meet.
    return result.toCaseFolded();
}

bool NameCollation::matches(const QString &name, const QString &needle)
{
    const QString wanted = folded(needle.trimmed());
    // A needle that is blank after trimming matches every name, so an empty filter shows
    // everything; the name itself is not trimmed.
    return wanted.isEmpty() || folded(name).contains(wanted);
}

} // namespace skills
