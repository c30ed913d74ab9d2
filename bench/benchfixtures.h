#ifndef BENCH_BENCHFIXTURES_H
#define BENCH_BENCHFIXTURES_H

#include "skills/store/clientprofile.h"

#include <QString>
#include <QStringList>

/*! \brief The data the benchmarks run on: credential databases of a given
 *  size and directories of skill files, built the same way every run. */
namespace bench {

/*! Token lengths of the fixture, as real Xero and QuickBooks Online tokens. */
constexpr int kAccessTokenLength = 1200;
constexpr int kIdTokenLength = 900;

/*! The three services every benchmark client has a set for. */
QStringList benchServices();

/*! "Client 00042": zero-padded so that map order is number order and the
 *  highest number is the last client of the list. */
QString clientName(int index);

/*! A credential set with token-like texts of realistic length; \a revision
 *  changes the access token so consecutive writes really change a row. */
skills::ServiceCredential sampleCredential(const QString &service, int client, int revision = 0);

/*! The profile of client \a index as the fixture stores it. */
skills::ClientProfile sampleProfile(int index, int revision = 0);

/*! Writes a new credential database at \a path (replacing any file there)
 *  with \a clients clients of three sets each. The schema comes from the
 *  store itself, the rows from one bulk transaction. */
bool createCredentialDatabase(const QString &path, int clients, QString *error);

/*! Fills \a directory with \a files skill files ("*.skill.json") of exactly
 *  \a bytes bytes each, every one a JSON object with a description. */
bool createSkillDirectory(const QString &directory, int files, int bytes, QString *error);

} // namespace bench

#endif
