#ifndef BENCH_STARTUPTIMER_H
#define BENCH_STARTUPTIMER_H

#include "bench/measurements.h"
#include "bench/resulttable.h"

#include <QList>
#include <QString>

namespace bench {

/*! \brief Start-up of the real programs to their first shown window (or, for
 *  the console setup, its first prompt), each against a minimal Qt program
 *  of the same kind.
 *
 * Every sample is a fresh process started from here; the time runs from just
 * before the start until its marker text arrives on a pipe. Windowed programs
 * get the start-up hook preloaded, which prints the marker when the first
 * top-level window is shown and ends the process; the console setup is timed
 * to its first prompt on standard output. */
class StartupTimer
{
public:
    StartupTimer(const Settings &settings, const QString &programDirectory, const QString &benchDirectory);

    QList<ResultRow> measureAll(int clients);

private:
    struct Launch
    {
        QString program;
        QStringList arguments;
        bool windowed = true;
        QString marker;
    };

    /*! Nanoseconds to the marker, or a negative value when it never came. */
    double sample(const Launch &launch, QString *error) const;
    ResultRow compare(const QString &name, const Launch &launch, const Launch &floor, const QString &note) const;

    Settings m_settings;
    QString m_programDirectory;
    QString m_benchDirectory;
    QString m_home;
};

} // namespace bench

#endif
