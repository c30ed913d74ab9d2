#include "patrondesk/clientmanagerwindow.h"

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
    QCoreApplication::setApplicationName(QStringLiteral("patrondesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));
    // The file shared by the programs installed side by side, not the per-user one.
    return skills::credentialPathFromArguments(QCoreApplication::arguments(), QObject::tr("Manage multi-client credential sets for Deputy, Xero, and QuickBooks"),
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
    const QString path = credentialPath();

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    ClientManagerWindow window(&store);
    window.resize(640, 480);
    window.show();
    return app.exec();
}
