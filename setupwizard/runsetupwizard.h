#ifndef SETUPWIZARD_RUNSETUPWIZARD_H
#define SETUPWIZARD_RUNSETUPWIZARD_H

#include <QString>
#include <QStringList>

/*! The setupwizard program once its QApplication exists: names, command line,
 *  credential database, then the wizard until it closes. Returns the exit
 *  status (1 when the database cannot be opened). Kept out of main() so the
 *  start-up can be driven in-process. */
int runSetupWizard(const QStringList &arguments);

/*! The program's names, then its command line: the credential database it
 *  opens. --help, --version and a bad argument end the program here, which
 *  needs no QApplication. */
QString setupWizardCredentialPath(const QStringList &arguments);

#endif
