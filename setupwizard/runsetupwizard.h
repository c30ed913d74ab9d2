#ifndef SETUPWIZARD_RUNSETUPWIZARD_H
#define SETUPWIZARD_RUNSETUPWIZARD_H

#include "tooling/windowprogram.h"

#include <QStringList>

/*! The setupwizard program: the wizard over the database beside the
 *  programs, and no wizard at all (exit status 1) when that will not open,
 *  since nothing it asks for could be saved. */
tooling::WindowProgram setupWizardProgram();

/*! The program once its QApplication exists, so the start-up can be driven
 *  in-process. Returns the exit status. */
int runSetupWizard(const QStringList &arguments);

#endif
