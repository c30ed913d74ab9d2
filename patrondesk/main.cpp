#include "patrondesk/clientmanagerwindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ClientManager"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QObject::tr("Manage multi-client credential sets for Deputy, Xero, and QuickBooks"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOption(credentials);
    parser.process(app);

    // The file shared by the programs installed side by side, not the per-user one.
    const QString path = skills::credentialPathFrom(parser, credentials, skills::programRelativeCredentialPath());

    skills::CredentialStore store;
    ClientManagerWindow::loadCredentials(&store, path);

    ClientManagerWindow window(&store);
    window.resize(640, 480);
    window.show();
    return app.exec();
}
