#ifndef TOOLING_WINDOWPROGRAM_H
#define TOOLING_WINDOWPROGRAM_H

#include "tooling/opencredentialstore.h"

#include <QCommandLineOption>
#include <QList>
#include <QSize>
#include <QCoreApplication>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QCommandLineParser;
class QWidget;

namespace skills {
class CredentialStore;
}

namespace tooling {

/*! \brief The start-up every windowed program of the suite shares: its
 *  names, its command line, the credential store it opens, and its one
 *  window until that closes.
 *
 * A program is described once (its name, its --help line, where its database
 * is by default, what it does when that will not open, and how its window is
 * made) and main() hands over to exec(). --help and --version are answered
 * without a display. The window is destroyed before the store it was given.
 * A TALLYFORGE_ENDPOINTS that names an item no program knows ends the
 * program with status 2 before any window exists, after a box naming it.
 */
class WindowProgram
{
    Q_DECLARE_TR_FUNCTIONS(tooling::WindowProgram)

public:
    /*! Where the credential database is when neither -c nor
     *  TALLYFORGE_CREDENTIALS names one. */
    enum class Database {
        /*! The suite's per-user database. Such a program keeps its other
         *  per-user files (a log) beside it, so once its command line is read
         *  it runs under the suite's names, not its own. */
        PerUser,
        /*! config/credentials.sqlite one level above the program's folder,
         *  shared by the programs installed side by side. */
        BesideProgram,
    };

    using StoreWindow = std::function<std::unique_ptr<QWidget>(skills::CredentialStore *store)>;
    using PlainWindow = std::function<std::unique_ptr<QWidget>(const QCommandLineParser &parser)>;

    /*! \a program is the name the program is installed and listed under (its
     *  desktop entry is "tallyforge-<program>.desktop"); \a description
     *  heads its --help. */
    WindowProgram(const QString &program, const QString &description);

    /*! The name --version answers with, when it is not the program's own. */
    void setVersionName(const QString &name) { m_versionName = name; }
    /*! The window's size as it first shows; its own size hint otherwise. */
    void setWindowSize(const QSize &size) { m_windowSize = size; }

    /*! A program on the credential store: -c/--credentials names the
     *  database, \a database is where it is otherwise, \a without says what
     *  happens when it will not open, and \a makeWindow makes the window over
     *  the store. */
    void setWindow(Database database, WithoutStore without, const StoreWindow &makeWindow);
    /*! A program without the store: \a options join --help and --version, and
     *  \a makeWindow makes the window from the command line read. */
    void setWindow(const QList<QCommandLineOption> &options, const PlainWindow &makeWindow);

    /*! The whole program from main(): makes its application, then run().
     *  Returns the exit status. */
    int exec(int &argc, char **argv) const;
    /*! The program once its QApplication exists, so the start-up can be driven
     *  in-process: names, \a arguments (--help, --version and a bad argument
     *  end the process), the store, then the window until it closes. Returns
     *  the exit status: 1 when a store the program cannot go on without did
     *  not open. */
    int run(const QStringList &arguments) const;

private:
    /*! Names the application for --version, reads \a arguments into \a
     *  parser (ending the process as QCommandLineParser::process() does), then
     *  gives the application the names it runs under. Returns the credential
     *  database path; empty without the store. */
    QString readCommandLine(const QStringList &arguments, QCommandLineParser *parser) const;
    int showUntilClosed(QWidget *window) const;

    QString m_program;
    QString m_versionName;
    QString m_description;
    QSize m_windowSize;
    bool m_onStore = false;
    Database m_database = Database::BesideProgram;
    WithoutStore m_without = WithoutStore::GoOnEmpty;
    StoreWindow m_storeWindow;
    QList<QCommandLineOption> m_options;
    PlainWindow m_plainWindow;
};

} // namespace tooling

#endif
