#pragma once
// How a result code of the store becomes a ConfigDbError.
#include "configdb/error.hpp"
#include "lmdb/status.hpp"

namespace brenvo_agent::configdb {

// MDB_NOTFOUND is NotFound; MDB_INCOMPATIBLE (a database where a value was
// expected, or the reverse) is IncompatibleValue; an operating-system error is IO,
// except an allocation failure or a bad argument, which like every other code of
// the store is Other with the store's text.
ConfigDbError from_store(const lmdb::Status& status);

}  // namespace brenvo_agent::configdb
