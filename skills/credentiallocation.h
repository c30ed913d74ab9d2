#ifndef SKILLS_CREDENTIALLOCATION_H
#define SKILLS_CREDENTIALLOCATION_H

#include <QCommandLineOption>
#include <QString>

class QCommandLineParser;

namespace skills {

/*! The per-user credential database path (under the "Quorvane/tallyforge"
 *  configuration directory unless the program set other names first).
 *  Fills in empty organisation and application names; creates nothing. */
QString defaultCredentialPath();

/*! "config/credentials.sqlite" one level above the running program's directory:
 *  the file shared by the programs installed side by side in one bin/. */
QString programRelativeCredentialPath();

/*! The suite's -c/--credentials option, shared by every program that opens the store. */
QCommandLineOption credentialsOption();

/*! The credentials option's value from a processed parser, or \a fallback when it is empty. */
QString credentialPathFrom(const QCommandLineParser &parser, const QCommandLineOption &option,
                           const QString &fallback);

} // namespace skills

#endif
