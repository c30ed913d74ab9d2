#include "rosterprobe/deputywindow.h"

#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "skills/common/informationoptions.h"
#include "skills/common/version.h"
#include "tooling/opencredentialstore.h"

#include <QApplication>

namespace {

// Names, then the command line: --help, --version and a bad argument end the
// program here.
QString credentialPath()
{
    // Answers --version as the program is called.
    QCoreApplication::setApplicationName(QStringLiteral("rosterprobe"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));
    // The file shared by the programs installed side by side, not the per-user one.
    return skills::credentialPathFromArguments(QCoreApplication::arguments(), QObject::tr("Deputy connection diagnostic tool"),
                                               skills::programRelativeCredentialPath());
}

} // namespace

int main(int argc, char *argv[])
{
    // Answered without a display, which a QApplication would need.
    if (skills::asksOnlyForInformation(argc, argv, {skills::credentialsOption()})) {
        QCoreApplication app(argc, argv);
        credentialPath();
        return 0;
    }

    QApplication app(argc, argv);
    // Named in window lists as the program is called.
    QGuiApplication::setApplicationDisplayName(QStringLiteral("rosterprobe"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyforge-rosterprobe"));
    const QString path = credentialPath();

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    DeputyWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
