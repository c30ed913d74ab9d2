// The least a windowed program of the suite does: an application object and
// one shown main window. With "--text" the window shows one label, which is
// the least that makes a program set up its fonts.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    if (QCoreApplication::arguments().contains(QStringLiteral("--text")))
        window.setCentralWidget(new QLabel(QStringLiteral("Ready."), &window));
    window.resize(640, 480);
    window.show();
    return app.exec();
}
