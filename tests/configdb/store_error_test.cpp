/*
 * Checks how from_store turns store status codes into ConfigDbError values. Not-found and
 * incompatible keep their own kinds, and EIO and ENOSPC become I/O errors built from the errno.
 * Every other code falls back to the other kind, which carries the store's own message text.
 */
#include "configdb/store_error.hpp"

#include <gtest/gtest.h>

using brenvo_agent::configdb::ConfigDbError;
using brenvo_agent::configdb::from_store;
using brenvo_agent::lmdb::Status;
using brenvo_agent::util::IoError;

TEST(ConfigDbStoreError, MapsStoreCodes) {
  const std::pair<int, ConfigDbError> cases[] = {
      {MDB_NOTFOUND, ConfigDbError::not_found()},
      {MDB_INCOMPATIBLE, ConfigDbError::incompatible_value()},
      {EIO, ConfigDbError::io_error(IoError::from_errno(EIO))},
      {ENOSPC, ConfigDbError::io_error(IoError::from_errno(ENOSPC))},
      {ENOMEM, ConfigDbError::other("Cannot allocate memory")},
      {MDB_CORRUPTED, ConfigDbError::other("MDB_CORRUPTED: Located page was wrong type")},
      {MDB_MAP_FULL, ConfigDbError::other("MDB_MAP_FULL: Environment mapsize limit reached")},
      {MDB_BAD_VALSIZE, ConfigDbError::other("MDB_BAD_VALSIZE: Unsupported size of key/DB name/data, or wrong DUPFIXED size")},
  };
  for (const auto& [code, expected] : cases) {
    // Streaming the code names the failing case in the output.
    EXPECT_EQ(from_store(Status{code}), expected) << code;
  }
}
