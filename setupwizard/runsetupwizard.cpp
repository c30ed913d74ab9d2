/*
 * Describes the setupwizard program as a WindowProgram and runs it from an argument list.
 */
#include "setupwizard/runsetupwizard.h"

#include "setupwizard/firstrunwizard.h"

#include <QCoreApplication>

tooling::WindowProgram setupWizardProgram()
{
    tooling::WindowProgram program(
        QStringLiteral("setupwizard"),
        QCoreApplication::translate("setupwizard", "Guided first-run wizard for credential setup"));
    program.setWindowSize(QSize(560, 460));
    // The factory builds the wizard over the store that WindowProgram opens. WithoutStore::Stop is
    // passed so that no wizard appears without a store.
    program.setWindow(tooling::WindowProgram::Database::BesideProgram, tooling::WithoutStore::Stop,
                      [](skills::CredentialStore *store) { return std::make_unique<FirstRunWizard>(store); });
    return program;
}

int runSetupWizard(const QStringList &arguments)
{
    return setupWizardProgram().run(arguments);
}
