/*
 * Maps an LMDB status to a ConfigDbError: the store's own codes first, then operating-system
 * errors as IO, anything else as Other.
 */
#include "configdb/store_error.hpp"

#include <cerrno>

namespace brenvo_agent::configdb {

ConfigDbError from_store(const lmdb::Status& status) {
  switch (status.code) {
    case MDB_NOTFOUND: return ConfigDbError::not_found();
    case MDB_INCOMPATIBLE: return ConfigDbError::incompatible_value();
    // These are errno values, yet they are kept as Other with the store's text rather than IO.
    case ENOMEM:
    case EINVAL: return ConfigDbError::other(status.text());
    default: break;
  }
  if (status.is_os_error()) return ConfigDbError::io_error(util::IoError::from_errno(status.code));
  return ConfigDbError::other(status.text());
}

}  // namespace brenvo_agent::configdb
