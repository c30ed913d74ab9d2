#ifndef PATRONDESK_PATRONDESKPROGRAM_H
#define PATRONDESK_PATRONDESKPROGRAM_H

#include "tooling/windowprogram.h"

/*! The patrondesk program: the client list over the database beside the
 *  programs, which it only reads. A database that is not there is left so
 *  (no file, no folder), and the window says what creates one. Kept out of
 *  main() so the start-up can be driven in-process. */
tooling::WindowProgram patronDeskProgram();

#endif
