/*
 * Starts the rosterprobe program as a WindowProgram with a 480 by 240 window that builds one
 * DeputyWindow over the credential store it is handed.
 */
#include "rosterprobe/deputywindow.h"
#include "tooling/windowprogram.h"

int main(int argc, char *argv[])
{
    tooling::WindowProgram program(QStringLiteral("rosterprobe"), QObject::tr("Deputy connection diagnostic tool"));
    program.setWindowSize(QSize(480, 240));
    program.setWindow(tooling::WindowProgram::Database::BesideProgram, tooling::WithoutStore::GoOnEmpty,
                      [](skills::CredentialStore *store) { return std::make_unique<DeputyWindow>(store); });
    return program.exec(argc, argv);
}
