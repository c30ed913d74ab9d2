#ifndef SKILLS_CREDENTIALLOCATION_H
#define SKILLS_CREDENTIALLOCATION_H

#include <QCommandLineOption>
#include <QString>
#include <QStringList>

class QCommandLineParser;

namespace skills {

/*! The per-user credential database path (under the "Quorvane/tallyforge"
 *  configuration directory unless the program set other names first).
 *  Fills in empty organisation and application names; creates nothing. */
QString defaultCredentialPath();

/*! The suite's per-user credential database, as ledgerprobe and setupconsole
 *  open it by default, whatever names the running program set for itself.
 *  Creates nothing. */
QString perUserCredentialPath();

/*! The directory one level above \a programDirectory: the prefix the programs
 *  installed side by side in one bin/ share, where their shared files sit.
 *  At the root it is the root itself. */
QString programPrefix(const QString &programDirectory);

/*! "config/credentials.sqlite" under the running program's prefix: the file
 *  shared by the programs installed side by side in one bin/. */
QString programRelativeCredentialPath();

/*! The suite's -c/--credentials option, shared by every program that opens the
 *  store. With \a fallback, its help says which database the program opens
 *  without it. */
QCommandLineOption credentialsOption(const QString &fallback = QString());

/*! The credentials option's value from a processed parser; when it is empty,
 *  the environment variable TALLYFORGE_CREDENTIALS; when that is empty too,
 *  \a fallback. */
QString credentialPathFrom(const QCommandLineParser &parser, const QCommandLineOption &option, const QString &fallback);

/*! The command line of a program that opens the store: \a arguments processed
 *  with the help, version and credentials options, under \a description.
 *  Returns the credentials path given, or \a fallback. As QCommandLineParser
 *  does, --help, --version and a bad argument end the program, so the
 *  application's name and version must be set first. */
QString credentialPathFromArguments(const QStringList &arguments, const QString &description, const QString &fallback);

} // namespace skills

#endif
