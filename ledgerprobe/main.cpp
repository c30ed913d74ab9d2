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
    QCoreApplication::setApplicationName(QStringLiteral("tallyforge"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));

    const QString path = skills::credentialPathFromArguments(
        QCoreApplication::arguments(), QObject::tr("QuickBooks connection diagnostic tool"),
        skills::defaultCredentialPath());

    skills::CredentialStore store;
    tooling::openCredentialStore(&store, path, tooling::WithoutStore::GoOnEmpty);

    QuickBooksWindow window(&store);
    window.resize(480, 240);
    window.show();
    return app.exec();
}
