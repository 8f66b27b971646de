#pragma once
// The result code of an LMDB call: 0 on success, an errno value, or one of the
// library's own MDB_* codes. Each store maps it onto its own error type.
#include <lmdb.h>

#include <expected>
#include <string>

namespace brenvo_agent::lmdb {

struct Status {
  int code = MDB_SUCCESS;

  bool ok() const { return code == MDB_SUCCESS; }
  bool not_found() const { return code == MDB_NOTFOUND; }
  // An operating-system error (errno) rather than one of the library's codes.
  bool is_os_error() const { return code > 0; }
  // The library's text for the code (the system's text for an errno value).
  std::string text() const { return mdb_strerror(code); }
};

template <typename T>
using Result = std::expected<T, Status>;

inline std::expected<void, Status> check(int rc) {
  if (rc != MDB_SUCCESS) return std::unexpected(Status{rc});
  return {};
}

}  // namespace brenvo_agent::lmdb
