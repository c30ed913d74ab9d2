#ifndef TESTS_CREDENTIALPRINTING_H
#define TESTS_CREDENTIALPRINTING_H

#include "skills/store/clientprofile.h"

#include <QMap>
#include <QString>

/* What QCOMPARE prints for credential records that differ. Each credential
 * field that is not empty shows as its name, its length and a short salted
 * fingerprint, never its text, so a failing test says which field differs
 * (even between values of one length) without putting a secret into the
 * test's output. Client names and service keys are printed as they are: they
 * are not secrets, and they tell which record differs.
 *
 * QtTest finds these by argument-dependent lookup, hence the namespace; a
 * QList of profiles needs nothing more, as QCOMPARE prints lists element by
 * element. */
namespace skills {

char *toString(const ServiceCredential &credential);
char *toString(const QMap<QString, ServiceCredential> &services);
char *toString(const ClientProfile &profile);

} // namespace skills

#endif
