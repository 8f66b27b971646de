#pragma once
// How a result code of the store becomes a DataDbError.
#include <string_view>

#include "datadb/error.hpp"
#include "lmdb/status.hpp"

namespace brenvo_agent::datadb {

// The text of the error a full store gives: the metrics queue has reached the size
// limit of the data db, and nothing more is queued until entries are deleted.
inline constexpr std::string_view kFullText =
    "data db is full: the metrics queue has reached its size limit; nothing more is queued until queued "
    "metrics are delivered and deleted";

// MDB_NOTFOUND (a missing tree) is NotFound; damaged or foreign data on disk is
// IncompatibleValue; a full store is Other with kFullText; an operating-system
// error is IO, except an allocation failure or a bad argument, which like every
// other code of the store is Other with the store's text.
DataDbError from_store(const lmdb::Status& status);

}  // namespace brenvo_agent::datadb
