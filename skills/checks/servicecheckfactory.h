#ifndef SKILLS_SERVICECHECKFACTORY_H
#define SKILLS_SERVICECHECKFACTORY_H

#include <QString>

class QObject;

namespace skills {

class CredentialStore;
class ServiceCheck;

/*! \brief Picks the question that tells whether a service takes a set's
 *  tokens. Kept apart from ServiceCheck so that the base class knows none of
 *  its subclasses. */
class ServiceCheckFactory
{
public:
    /*! The check of \a service for \a client; nullptr when \a service holds no
     *  tokens a service could be asked about. */
    static ServiceCheck *create(const QString &service, const QString &client, CredentialStore *store, int timeoutMs,
                                QObject *parent);
};

} // namespace skills

#endif
