#include "skills/common/informationoptions.h"
#include "skills/skillfiles/skillrepository.h"
#include "skills/common/version.h"
#include "specbench/skilldirectory.h"
#include "specbench/skilleditorwindow.h"
#include "tooling/plaintextbox.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>

namespace {

QCommandLineOption pathOption()
{
    return QCommandLineOption({QStringLiteral("p"), QStringLiteral("path")}, QObject::tr("Path to the skill directory."),
                              QObject::tr("path"));
}

// Names, then the command line: --help, --version and a bad argument end the
// program here. Returns the path option's value.
QString skillPathOption()
{
    QCoreApplication::setApplicationName(QStringLiteral("VozivOzevaz"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QObject::tr("Qt-based editor for skill definition files"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption path = pathOption();
    parser.addOption(path);
    parser.process(QCoreApplication::arguments());
    return parser.value(path);
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered without a display, which a QApplication would need.
    if (skills::asksOnlyForInformation(argc, argv, {pathOption()})) {
        QCoreApplication app(argc, argv);
        skillPathOption();
        return 0;
    }

    QApplication app(argc, argv);
    const QString pathValue = skillPathOption();

    skills::SkillRepository repository;
    QString error;
    if (!specbench::loadStartDirectory(&repository, pathValue, QApplication::applicationDirPath(), &error))
        tooling::PlainTextBox::warning(nullptr, QObject::tr("Unable to load skill repository"),
                                       tooling::PlainTextBox::clipped(error), QMessageBox::Ok);

    SkillEditorWindow window(&repository);
    window.resize(720, 540);
    window.show();
    return app.exec();
}
