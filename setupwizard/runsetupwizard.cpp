#include "setupwizard/runsetupwizard.h"

#include "setupwizard/firstrunwizard.h"
#include "skills/store/credentiallocation.h"
#include "skills/store/credentialstore.h"
#include "skills/common/version.h"
#include "tooling/opencredentialstore.h"

#include <QApplication>

QString setupWizardCredentialPath(const QStringList &arguments)
{
    QCoreApplication::setApplicationName(QStringLiteral("setupwizard"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TALLYFORGE_VERSION));
    return skills::credentialPathFromArguments(
        arguments, QCoreApplication::translate("setupwizard", "Guided first-run wizard for credential setup"),
        skills::programRelativeCredentialPath());
}

int runSetupWizard(const QStringList &arguments)
{
    const QString path = setupWizardCredentialPath(arguments);

    skills::CredentialStore store;
    if (!tooling::openCredentialStore(&store, path, tooling::WithoutStore::Stop))
        return 1;

    FirstRunWizard wizard(&store);
    wizard.resize(560, 460);
    wizard.show();
    return QApplication::exec();
}
