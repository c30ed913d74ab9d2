#ifndef SKILLS_INFORMATIONOPTIONS_H
#define SKILLS_INFORMATIONOPTIONS_H

#include <QCommandLineOption>
#include <QList>

namespace skills {

/*! Whether the command line \a argc / \a argv asks only for the help or the
 *  version text: it is valid for a parser with the standard help and version
 *  options and \a options, and names one of the two.
 *
 * A windowed program answers these before it makes its QApplication, which
 * needs a display, so that --help works over ssh and in scripts. A command
 * line this cannot read (such as Qt's own -platform option, which only
 * QApplication takes out) is left to the program's usual start. */
bool asksOnlyForInformation(int argc, char **argv, const QList<QCommandLineOption> &options);

} // namespace skills

#endif
