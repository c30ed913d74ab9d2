#ifndef SKILLS_NAMECOLLATION_H
#define SKILLS_NAMECOLLATION_H

#include <QCollator>
#include <QString>
#include <QStringList>

namespace skills {

/*! \brief Orders and matches client names as people read them.
 *
 * Sorting follows the operator's locale, letter case aside ("Ärzte Müller"
 * beside "Arzt", not after "Zürich"). The C locale, which would sort by code
 * point, is read as English. Matching for filters ignores letter case and
 * accents. The store keeps its own order; only what a window shows is sorted.
 */
class NameCollation
{
public:
    static QCollator collator();
    /*! \a names sorted in place; equal names keep their order. */
    static void sort(QStringList &names);
    /*! \a text folded for matching: lower case, accents and other marks dropped. */
    static QString folded(const QString &text);
    /*! Whether \a needle occurs anywhere in \a name, case and accents aside. */
    static bool matches(const QString &name, const QString &needle);
};

} // namespace skills

#endif
