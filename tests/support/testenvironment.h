#ifndef TESTS_TESTENVIRONMENT_H
#define TESTS_TESTENVIRONMENT_H

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

/*! \brief Paths and process helpers shared by the tests. */
namespace testenv {

/*! The build's bin/ directory, where the programs are. */
QString binDir();
/*! The path of one of the suite's programs in the build tree. */
QString program(const QString &name);
/*! The source tree's root. */
QString sourceDir();

/*! Writes \a bytes to \a path, replacing what was there. */
bool writeFile(const QString &path, const QByteArray &bytes);
/*! The bytes of \a path, or "<unreadable>", so a missing file never passes
 *  for an empty one. */
QByteArray readFile(const QString &path);

struct RunResult
{
    int exitCode = -1;
    bool finished = false;
    QByteArray out;
    QByteArray err;
};

/*! Runs \a program with \a arguments, writes \a input to its standard input and
 *  closes it, then waits for it to end (up to \a timeoutMs). */
RunResult run(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
              int timeoutMs = 60000, const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

/*! run() that waits in the event loop, so stand-in servers of the calling
 *  test can answer the program while it runs. */
RunResult runServing(const QString &program, const QStringList &arguments, const QByteArray &input = QByteArray(),
                     int timeoutMs = 60000,
                     const QProcessEnvironment &environment = QProcessEnvironment::systemEnvironment());

/*! Adds the columns "arguments" and "expectedFile" and one row each for no
 *  credentials option, an empty one, and an explicit file ("@root" stands for
 *  the temporary root that checkOpensDatabase() makes). */
void addDatabaseLocationRows();

/*! Copies the real program \a name into <root>/bin of a temporary root, starts
 *  it with \a arguments and checks, with QtTest's macros, that it creates
 *  \a expectedFile (relative to the root) and is still running then: the
 *  program opens its store before its window, so the file shows which path it
 *  chose. */
void checkOpensDatabase(const QString &name, QStringList arguments, const QString &expectedFile);

} // namespace testenv

#endif
