#include "patrondesk/clientmanagerwindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "skills/version.h"
#include "tooling/opencredentialstore.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("patrondesk"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    // The file shared by the programs installed side by side, not the per-user one.
    const QString path = skills::credentialPathFromArguments(
        QCoreApplication::arguments(),
        QObject::tr("Manage multi-client credential sets for Deputy, Xero, and QuickBooks"),
        skills::programRelativeCredentialPath());

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    ClientManagerWindow window(&store);
    window.resize(640, 480);
    window.show();
    return app.exec();
}
