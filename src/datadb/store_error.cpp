/*
 * Maps the store's status codes case by case, then falls back on whether the code is an
 * operating-system error.
 */
#include "datadb/store_error.hpp"

#include <cerrno>

namespace brenvo_agent::datadb {

DataDbError from_store(const lmdb::Status& status) {
  switch (status.code) {
    case MDB_NOTFOUND: return DataDbError::not_found();
    case MDB_CORRUPTED:
    case MDB_PAGE_NOTFOUND:
    case MDB_INVALID:
    case MDB_VERSION_MISMATCH: return DataDbError::incompatible_value();
    case MDB_MAP_FULL: return DataDbError::other(std::string(kFullText));
    // Matched before the OS-error test, so these errno values become Other with the store's text
    // rather than IO.
    case ENOMEM:
    case EINVAL: return DataDbError::other(status.text());
    default: break;
  }
  if (status.is_os_error()) return DataDbError::io_error(util::IoError::from_errno(status.code));
  return DataDbError::other(status.text());
}

}  // namespace brenvo_agent::datadb
