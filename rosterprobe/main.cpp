#include "rosterprobe/deputywindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "skills/version.h"
#include "tooling/opencredentialstore.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    // Answers --version, and is named in window lists, as the program is called.
    QCoreApplication::setApplicationName(QStringLiteral("rosterprobe"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("rosterprobe"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyforge-rosterprobe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    // The file shared by the programs installed side by side, not the per-user one.
    const QString path = skills::credentialPathFromArguments(
        QCoreApplication::arguments(), QObject::tr("Deputy connection diagnostic tool"),
        skills::programRelativeCredentialPath());

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    DeputyWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
