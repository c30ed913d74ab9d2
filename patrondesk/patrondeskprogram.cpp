/*
 * Builds the patrondesk program: a 640 by 480 window over the database beside the program, which,
 * when no database exists, opens empty and creates nothing, and shows a ClientManagerWindow on the
 * store.
 */
#include "patrondesk/patrondeskprogram.h"

#include "patrondesk/clientmanagerwindow.h"

#include <QCoreApplication>

tooling::WindowProgram patronDeskProgram()
{
    tooling::WindowProgram program(
        QStringLiteral("patrondesk"),
        QCoreApplication::translate("patrondesk",
                                    "Manage multi-client credential sets for Deputy, Xero, and QuickBooks"));
    program.setWindowSize(QSize(640, 480));
    program.setWindow(tooling::WindowProgram::Database::BesideProgram, tooling::WithoutStore::GoOnEmptyCreatingNothing,
                      [](skills::CredentialStore *store) { return std::make_unique<ClientManagerWindow>(store); });
    return program;
}
