#ifndef SKILLS_ENGINEFACTORY_H
#define SKILLS_ENGINEFACTORY_H

#include "skills/store/storeaddress.h"

#include <QString>

#include <memory>

namespace skills {

class StoreEngine;

/*! \brief Makes the engine an address names. Kept apart from StoreEngine so
 *  that the interface knows none of the engines behind it. */
class EngineFactory
{
public:
    static std::unique_ptr<StoreEngine> create(const StoreAddress &address, const QString &connectionName);
};

} // namespace skills

#endif
