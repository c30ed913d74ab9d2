/*
 * Starts the skill editor. It parses an optional --path option and loads the skill repository
 * before the window is built. It then opens the editor window on that repository. A failed load
 * shows a warning, but the window still opens, possibly with an empty list.
 */
#include "skills/skillfiles/skillrepository.h"
#include "specbench/skilldirectory.h"
#include "specbench/skilleditorwindow.h"
#include "tooling/plaintextbox.h"
#include "tooling/windowprogram.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    // Takes a value, so "-p dir" or "--path dir" names the directory; left out, loadStartDirectory
    // falls back to the shipped skills.
    const QCommandLineOption path({QStringLiteral("p"), QStringLiteral("path")},
                                  QObject::tr("Path to the skill directory."), QObject::tr("path"));

    tooling::WindowProgram program(QStringLiteral("specbench"),
                                   QObject::tr("Qt-based editor for skill definition files"));
    program.setVersionName(QStringLiteral("VozivOzevaz"));
    program.setWindowSize(QSize(720, 540));
    // The factory receives the parsed command line and returns the window, so the repository is
    // loaded before the window first lists it.
    program.setWindow({path}, [&path](const QCommandLineParser &parser) {
        // The application's child, so it outlives the window that shows it.
        auto *repository = new skills::SkillRepository(QCoreApplication::instance());
        QString error;
        // A failure is only reported: the window below is still created over whatever the
        // repository holds.
        if (!specbench::loadStartDirectory(repository, parser.value(path), QApplication::applicationDirPath(), &error))
            tooling::PlainTextBox::warning(nullptr, QObject::tr("Unable to load skill repository"),
                                           tooling::PlainTextBox::clipped(error), QMessageBox::Ok);
        // The window gets the repository pointer but not ownership; the application object owns
        // the repository.
        return std::make_unique<SkillEditorWindow>(repository);
    });
    return program.exec(argc, argv);
}
