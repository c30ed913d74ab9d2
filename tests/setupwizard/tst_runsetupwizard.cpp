/*
 * Checks the setupwizard program's start-up in two ways. The version and help text are read from a
 * child process run on the offscreen platform. The two exit paths are driven by calling
 * runSetupWizard in-process, because a modal box cannot be answered inside a child. A
 * ModalAnswerer records any message box, and a WizardCanceller cancels each visible FirstRunWizard
 * it finds. Both helpers exist before runSetupWizard is called, so they act while the code under
 * test runs. Each test then compares the exit status, what each helper saw, and what was left on
 * disk.
 */
#include "setupwizard/firstrunwizard.h"
#include "setupwizard/runsetupwizard.h"
#include "skills/store/credentialstore.h"
#include "tests/support/modalanswerer.h"
#include "tests/support/testenvironment.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

/*! Cancels every setup wizard that appears while it lives, noting what it saw. */
class WizardCanceller : public QObject
{
public:
    // Starts a repeating 5 ms timer whose handler scans all top-level widgets. The timer only
    // fires while an event loop runs, so a wizard is caught once the code under test shows it and
    // spins its loop.
    WizardCanceller()
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            const QWidgetList windows = QApplication::topLevelWidgets();
            for (QWidget *window : windows) {
                auto *wizard = qobject_cast<FirstRunWizard *>(window);
                // While any modal widget is active, the wizard is left alone, so a message box
                // over it is answered by the ModalAnswerer instead of being lost when its parent
                // is cancelled. Hidden wizards are skipped so a closed one is not counted again.
                if (!wizard || !wizard->isVisible() || QApplication::activeModalWidget())
                    continue;
                // Title and size are read before the click, while the wizard is still showing.
                ++seen;
                title = wizard->windowTitle();
                size = wizard->size();
                // Cancels through the wizard's own Cancel button, the same path a user's click
                // takes.
                wizard->button(QWizard::CancelButton)->click();
            }
        });
        m_timer.start(5);
    }

    // Counts every wizard cancelled; title and size hold only the most recent one's.
    int seen = 0;
    QString title;
    QSize size;

private:
    // Owned by the canceller, so polling stops when the canceller leaves scope at the end of a
    // test.
    QTimer m_timer;
};

class tst_RunSetupWizard : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void versionAndHelp();
    void unopenableDatabaseExitsWithOne();
    void cancelExitsWithZeroAndWritesNothing();
};

void tst_RunSetupWizard::versionAndHelp()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    // The offscreen platform lets the child start its GUI without a display.
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    const QString program = testenv::program(QStringLiteral("setupwizard"));

    const testenv::RunResult version = testenv::run(program, {QStringLiteral("--version")}, {}, 60000, environment);
    QVERIFY(version.finished);
    QCOMPARE(version.exitCode, 0);
    QCOMPARE(version.out.trimmed(), QByteArray("setupwizard 1.0.0"));

    const testenv::RunResult help = testenv::run(program, {QStringLiteral("--help")}, {}, 60000, environment);
    QVERIFY(help.finished);
    QCOMPARE(help.exitCode, 0);
    QVERIFY2(help.out.contains("Guided first-run wizard for credential setup"), help.out.constData());
    QVERIFY2(help.out.contains("-c, --credentials <file>"), help.out.constData());
    QVERIFY2(help.out.contains("Path to the shared credentials database file."), help.out.constData());
}

// The box is modal and nothing can answer it inside a child process, so the
// start-up is driven in-process here.
void tst_RunSetupWizard::unopenableDatabaseExitsWithOne()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // A regular file where a directory is needed: no one can create below it.
    const QString blocker = dir.filePath(QStringLiteral("blocker"));
    // Creates an empty regular file at the path the database directory would need.
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    const QString path = blocker + QStringLiteral("/config/credentials.sqlite");

    ModalAnswerer answerer;
    WizardCanceller canceller;
    // The list is argv-style: the first entry is the program name, then the option and its value.
    const int status = runSetupWizard({QStringLiteral("setupwizard"), QStringLiteral("--credentials"), path});

    QCOMPARE(status, 1);
    // Zero shows the wizard is never reached when the database cannot be opened.
    QCOMPARE(canceller.seen, 0);
    QCOMPARE(answerer.count(), 1);
    QCOMPARE(answerer.last().kind, QStringLiteral("critical"));
    QCOMPARE(answerer.last().title, QStringLiteral("Unable to initialise credential database"));
    QCOMPARE(
        answerer.last().text,
        QStringLiteral("Unable to create directory for credential database: %1").arg(QFileInfo(path).absolutePath()));
    QCOMPARE(answerer.last().buttons.size(), 1);
    // The blocking file is still a regular file, so start-up did not remove or replace it.
    QVERIFY(QFileInfo(blocker).isFile());
}

void tst_RunSetupWizard::cancelExitsWithZeroAndWritesNothing()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("nested/credentials.sqlite"));

    ModalAnswerer answerer;
    WizardCanceller canceller;
    // Uses the short -c form of the same option.
    const int status = runSetupWizard({QStringLiteral("setupwizard"), QStringLiteral("-c"), path});

    QCOMPARE(status, 0);
    QCOMPARE(answerer.count(), 0);
    QCOMPARE(canceller.seen, 1);
    QCOMPARE(canceller.title, QStringLiteral("Tallyforge first-run setup"));
    QCOMPARE(canceller.size, QSize(560, 460));
    // runSetupWizard is expected to set the application's name and version itself.
    QCOMPARE(QCoreApplication::applicationName(), QStringLiteral("setupwizard"));
    QCOMPARE(QCoreApplication::applicationVersion(), QStringLiteral("1.0.0"));

    // The database was opened (and so created) but holds no client.
    QVERIFY(QFileInfo::exists(path));
    // A separate CredentialStore reads the file back, which proves it is a loadable database and
    // not just an empty file.
    skills::CredentialStore reader;
    QString error;
    QVERIFY2(reader.loadFromFile(path, &error), qPrintable(error));
    QVERIFY(reader.clients().isEmpty());
}

QTEST_MAIN(tst_RunSetupWizard)
#include "tst_runsetupwizard.moc"
