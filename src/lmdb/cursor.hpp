#pragma once
// A cursor walking one database in ascending key order, closed with its scope.
#include <lmdb.h>

#include <optional>
#include <string_view>

#include "lmdb/status.hpp"
#include "lmdb/txn.hpp"

namespace brenvo_agent::lmdb {

struct Entry {
  std::string_view key;
  std::string_view value;
};

class Cursor {
 public:
  // The cursor must not outlive `txn`.
  static Result<Cursor> open(const Txn& txn, MDB_dbi dbi);

  ~Cursor();
  Cursor(Cursor&& other) noexcept;
  Cursor& operator=(Cursor&&) = delete;
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  // The first entry on the first call, then the following ones; nullopt past the end.
  Result<std::optional<Entry>> next();

 private:
  explicit Cursor(MDB_cursor* cursor) : cursor_(cursor) {}
  MDB_cursor* cursor_ = nullptr;
  bool started_ = false;
};

}  // namespace brenvo_agent::lmdb
