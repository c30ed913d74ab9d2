// The least a console program of the suite does: an application object and
// one line on standard output.

#include <QCoreApplication>
#include <QTextStream>

#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream(stdout) << QStringLiteral("Ready.") << Qt::endl;
    return 0;
}
