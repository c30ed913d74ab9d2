#include "skills/skillrepository.h"
#include "skills/version.h"
#include "specbench/skilldirectory.h"
#include "specbench/skilleditorwindow.h"
#include "tooling/plaintextbox.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("VozivOzevaz"));
    QApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(QObject::tr("Qt-based editor for skill definition files"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption pathOption({QStringLiteral("p"), QStringLiteral("path")},
                                        QObject::tr("Path to the skill directory."), QObject::tr("path"));
    parser.addOption(pathOption);
    parser.process(app);

    skills::SkillRepository repository;
    QString error;
    if (!specbench::loadStartDirectory(&repository, parser.value(pathOption), QApplication::applicationDirPath(),
                                       &error))
        tooling::PlainTextBox::warning(nullptr, QObject::tr("Unable to load skill repository"),
                                       tooling::PlainTextBox::clipped(error), QMessageBox::Ok);

    SkillEditorWindow window(&repository);
    window.resize(720, 540);
    window.show();
    return app.exec();
}
