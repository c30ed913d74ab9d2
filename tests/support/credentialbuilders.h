#ifndef TESTS_CREDENTIALBUILDERS_H
#define TESTS_CREDENTIALBUILDERS_H

#include "skills/store/clientprofile.h"

#include <QList>
#include <QString>
#include <QStringList>

/*! \brief Credential records the tests build again and again. Every secret in
 *  them is obviously fake. */
namespace testdata {

/*! Every field set, each to its own \a tag-derived value (the expiry is one
 *  fixed date), so a test sees exactly which fields an operation touched. */
skills::ServiceCredential fullCredential(const QString &tag);

/*! A set with only a client id and secret, as an operator types them. */
skills::ServiceCredential credential(const QString &clientId, const QString &secret = QStringLiteral("fake-secret"));

/*! The clients' names in list order. */
QStringList clientNames(const QList<skills::ClientProfile> &clients);

} // namespace testdata

#endif
