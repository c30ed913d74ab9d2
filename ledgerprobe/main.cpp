#include "ledgerprobe/quickbookswindow.h"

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
    QCoreApplication::setOrganizationName(QStringLiteral("Quorvane"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));
    // The per-user database and log live under the suite's name, which the
    // other programs share; --version and --help answer as the program is called.
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    const QString fallback = skills::defaultCredentialPath();
    QCoreApplication::setApplicationName(QStringLiteral("ledgerprobe"));
    const QString path = skills::credentialPathFromArguments(
        QCoreApplication::arguments(), QObject::tr("QuickBooks connection diagnostic tool"), fallback);
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    return path;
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
    QGuiApplication::setApplicationDisplayName(QStringLiteral("ledgerprobe"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tallyforge-ledgerprobe"));
    const QString path = credentialPath();

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    QuickBooksWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
