#include "rosterprobe/deputywindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"

#include <QApplication>
#include <QCommandLineParser>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("RosterProbe"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QObject::tr("Deputy connection diagnostic tool"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOption(credentials);
    parser.process(app);

    // The file shared by the programs installed side by side, not the per-user one.
    const QString path = skills::credentialPathFrom(parser, credentials, skills::programRelativeCredentialPath());

    skills::CredentialStore store;
    DeputyWindow::loadCredentials(&store, path);

    DeputyWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
