/*
 * Starts ledgerprobe: a window program on the per-user credential database that goes on with an
 * empty store when it has none and shows a QuickBooksWindow.
 */
#include "ledgerprobe/quickbookswindow.h"
#include "tooling/windowprogram.h"

int main(int argc, char *argv[])
{
    tooling::WindowProgram program(QStringLiteral("ledgerprobe"), QObject::tr("QuickBooks connection diagnostic tool"));
    program.setWindowSize(QSize(480, 240));
    program.setWindow(tooling::WindowProgram::Database::PerUser, tooling::WithoutStore::GoOnEmpty,
                      [](skills::CredentialStore *store) { return std::make_unique<QuickBooksWindow>(store); });
    return program.exec(argc, argv);
}
