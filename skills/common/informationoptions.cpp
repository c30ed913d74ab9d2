/*
 * Parses the arguments with the help option, the version option and the caller's options only to
 * learn whether help, help-all or version was asked for; a parse error gives false.
 */
#include "skills/common/informationoptions.h"

#include <QCommandLineParser>
#include <QStringList>

namespace skills {

bool asksOnlyForInformation(int argc, char **argv, const QList<QCommandLineOption> &options)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments.append(QString::fromLocal8Bit(argv[i]));
    QCommandLineParser parser;
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    parser.addOptions(options);
    if (!parser.parse(arguments))
        return false;
    // help-all is looked up by name because addHelpOption() returns only the help option itself.
    return parser.isSet(help) || parser.isSet(version) || parser.optionNames().contains(QStringLiteral("help-all"));
}

} // namespace skills
