#include "setupwizard/runsetupwizard.h"

#include "setupwizard/firstrunwizard.h"
#include "skills/credentiallocation.h"
#include "skills/credentialstore.h"
#include "tooling/plaintextbox.h"

#include <QApplication>
#include <QCommandLineParser>

int runSetupWizard(const QStringList &arguments)
{
    QCoreApplication::setApplicationName(QStringLiteral("setupwizard"));
    QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QCoreApplication::translate("setupwizard", "Guided first-run wizard for credential setup"));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption credentials = skills::credentialsOption();
    parser.addOption(credentials);
    parser.process(arguments);

    const QString path =
        skills::credentialPathFrom(parser, credentials, skills::programRelativeCredentialPath());

    skills::CredentialStore store;
    QString error;
    if (!store.loadFromFile(path, &error)) {
        tooling::PlainTextBox::critical(
            nullptr, QCoreApplication::translate("setupwizard", "Unable to initialise credential database"),
            tooling::PlainTextBox::clipped(error));
        return 1;
    }

    FirstRunWizard wizard(&store);
    wizard.resize(560, 460);
    wizard.show();
    return QApplication::exec();
}
