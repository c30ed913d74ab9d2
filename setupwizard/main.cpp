/*
 * Runs the program built by setupWizardProgram and returns its exit status.
 */
#include "setupwizard/runsetupwizard.h"

int main(int argc, char *argv[])
{
    return setupWizardProgram().exec(argc, argv);
}
