#ifndef BENCH_MEASUREMENTS_H
#define BENCH_MEASUREMENTS_H

#include "bench/resulttable.h"

#include <QList>
#include <QString>

/*! \brief The in-process figures: store reads, writes and lookups, the skill
 *  repository's reload and the store's memory, each against its floor.
 *
 * Every figure is the median of interleaved samples (floor, code, floor, ...)
 * so that load from other processes hits both sides alike. */
namespace bench {

struct Settings
{
    QString workDirectory; // fixtures live here
    int repeats = 9;       // samples per figure (fewer for the 50,000-client load)
};

QList<ResultRow> measureLoad(const Settings &settings, const QList<int> &clientCounts);
QList<ResultRow> measureWrites(const Settings &settings, int clients);
/*! One check of the store's watch, with nothing changed and after another
 *  program wrote only bookkeeping. */
QList<ResultRow> measureWatch(const Settings &settings, int clients);
QList<ResultRow> measureLookups(const Settings &settings, int clients);
QList<ResultRow> measureSkillReload(const Settings &settings, int files, int bytes);

/*! Runs this program again as "--memory-probe <database>" so the figure
 *  starts from a clean heap. */
ResultRow measureMemory(const Settings &settings, const QString &benchProgram, int clients);

/*! The child side of measureMemory: loads \a database into a store and prints
 *  "retained peak text" in bytes. Returns the exit status. */
int memoryProbe(const QString &database);

/*! One operation once, for instruction counts under callgrind. Kinds:
 *  load-store, load-floor (path: database); skills-store, skills-floor (path:
 *  skill directory). */
int runOnce(const QString &kind, const QString &path);

QString databasePath(const Settings &settings, int clients);
QString skillDirectory(const Settings &settings, int files, int bytes);

/*! The database of \a clients clients, made once per work directory. */
bool ensureDatabase(const Settings &settings, int clients, QString *error);
bool ensureSkills(const Settings &settings, int files, int bytes, QString *error);

double median(QList<double> samples);

} // namespace bench

#endif
