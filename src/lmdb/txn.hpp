#pragma once
// One LMDB transaction, aborted when it goes out of scope without a commit.
#include <lmdb.h>

#include <optional>
#include <string_view>

#include "lmdb/env.hpp"
#include "lmdb/status.hpp"

namespace brenvo_agent::lmdb {

enum class Mode { Read, Write };

class Txn {
 public:
  // A write transaction waits until no other writer (of any process) holds the store.
  static Result<Txn> begin(const Env& env, Mode mode);

  ~Txn();
  Txn(Txn&& other) noexcept;
  Txn& operator=(Txn&&) = delete;
  Txn(const Txn&) = delete;
  Txn& operator=(const Txn&) = delete;

  MDB_txn* get() const { return txn_; }

  // Opens a named database; with `create` it is made when missing (write only).
  Result<MDB_dbi> open_db(const char* name, bool create);

  // The value under `key`; nullopt when the key is missing. The view is valid
  // until the transaction ends or writes.
  Result<std::optional<std::string_view>> find(MDB_dbi dbi, std::string_view key) const;
  std::expected<void, Status> put(MDB_dbi dbi, std::string_view key, std::string_view value);
  // False when the key was not there.
  Result<bool> erase(MDB_dbi dbi, std::string_view key);
  // Pages (branch, leaf and overflow) that the database occupies.
  Result<std::size_t> pages(MDB_dbi dbi) const;

  std::expected<void, Status> commit();

 private:
  explicit Txn(MDB_txn* txn) : txn_(txn) {}
  MDB_txn* txn_ = nullptr;
};

inline MDB_val to_val(std::string_view bytes) {
  return MDB_val{bytes.size(), const_cast<char*>(bytes.data())};
}
inline std::string_view to_view(const MDB_val& val) {
  return {static_cast<const char*>(val.mv_data), val.mv_size};
}

}  // namespace brenvo_agent::lmdb
