#include "setupwizard/runsetupwizard.h"

#include "skills/store/credentiallocation.h"
#include "skills/common/informationoptions.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    // Answered without a display, which a QApplication would need.
    if (skills::asksOnlyForInformation(argc, argv, {skills::credentialsOption()})) {
        QCoreApplication app(argc, argv);
        setupWizardCredentialPath(QCoreApplication::arguments());
        return 0;
    }
    QApplication app(argc, argv);
    return runSetupWizard(QCoreApplication::arguments());
}
