/*
 * Runs the patrondesk program on the command-line arguments and returns its exit code.
 */
#include "patrondesk/patrondeskprogram.h"

int main(int argc, char *argv[])
{
    return patronDeskProgram().exec(argc, argv);
}
