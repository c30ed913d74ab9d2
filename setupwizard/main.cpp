#include "setupwizard/runsetupwizard.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    return runSetupWizard(QCoreApplication::arguments());
}
