#include "patrondesk/clientmanagerwindow.h"
#include "tooling/windowprogram.h"

int main(int argc, char *argv[])
{
    tooling::WindowProgram program(QStringLiteral("patrondesk"),
                                   QObject::tr("Manage multi-client credential sets for Deputy, Xero, and QuickBooks"));
    program.setWindowSize(QSize(640, 480));
    program.setWindow(tooling::WindowProgram::Database::BesideProgram, tooling::WithoutStore::GoOnEmpty,
                      [](skills::CredentialStore *store) { return std::make_unique<ClientManagerWindow>(store); });
    return program.exec(argc, argv);
}
