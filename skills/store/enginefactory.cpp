/*
 * Builds the engine for an address: a PostgresEngine when the address is Postgres, a SqliteEngine
 * for every other kind, both given the connection name.
 */
#include "skills/store/enginefactory.h"

#include "skills/store/postgresengine.h"
#include "skills/store/sqliteengine.h"

namespace skills {

std::unique_ptr<StoreEngine> EngineFactory::create(const StoreAddress &address, const QString &connectionName)
{
    if (address.kind == StoreAddress::Kind::Postgres)
        return std::make_unique<PostgresEngine>(connectionName);
    return std::make_unique<SqliteEngine>(connectionName);
}

} // namespace skills
