// Preloaded into a windowed program by the start-up benchmark. When the
// program's first top-level window is shown, it writes a marker line to
// standard error and ends the process at once: a windowed program never ends
// by itself, and this times the real binary without changing it.

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <QWindow>

#include <unistd.h>

namespace {

class FirstWindowWatch : public QObject
{
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show && watched->isWindowType() && static_cast<QWindow *>(watched)->isTopLevel()) {
            static const char marker[] = "tallyforge-bench: window shown\n";
            (void)!::write(STDERR_FILENO, marker, sizeof marker - 1);
            ::_exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

void watchFirstWindow()
{
    QCoreApplication *app = QCoreApplication::instance();
    if (app)
        app->installEventFilter(new FirstWindowWatch(app));
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(watchFirstWindow)
