#include "ledgerprobe/quickbookswindow.h"

#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "skills/version.h"
#include "tooling/opencredentialstore.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("ledgerprobe"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyforge-ledgerprobe"));

    // The per-user database and log live under the suite's name, which the
    // other programs share; --version and --help answer as the program is called.
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    const QString fallback = skills::defaultCredentialPath();
    QCoreApplication::setApplicationName(QStringLiteral("ledgerprobe"));
    const QString path = skills::credentialPathFromArguments(
        QCoreApplication::arguments(), QObject::tr("QuickBooks connection diagnostic tool"), fallback);
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    QuickBooksWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
