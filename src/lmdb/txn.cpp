/*
 * Wraps one top-level LMDB transaction: begin opens it, the data calls run inside it, and commit
 * releases the handle so that the destructor aborts only what was never committed.
 */
#include "lmdb/txn.hpp"

#include <utility>

namespace brenvo_agent::lmdb {

Result<Txn> Txn::begin(const Env& env, Mode mode) {
  MDB_txn* raw = nullptr;
  unsigned flags = mode == Mode::Read ? MDB_RDONLY : 0;
  // A null parent means the transaction is not nested inside another one.
  if (auto ok = check(mdb_txn_begin(env.get(), nullptr, flags, &raw)); !ok) return std::unexpected(ok.error());
  return Txn(raw);
}

Txn::~Txn() {
  if (txn_) mdb_txn_abort(txn_);
}

Txn::Txn(Txn&& other) noexcept : txn_(std::exchange(other.txn_, nullptr)) {}

Result<MDB_dbi> Txn::open_db(const char* name, bool create) {
  MDB_dbi dbi = 0;
  if (auto ok = check(mdb_dbi_open(txn_, name, create ? MDB_CREATE : 0, &dbi)); !ok) {
    return std::unexpected(ok.error());
  }
  return dbi;
}

Result<std::optional<std::string_view>> Txn::find(MDB_dbi dbi, std::string_view key) const {
  MDB_val k = to_val(key);
  MDB_val v{};
  int rc = mdb_get(txn_, dbi, &k, &v);
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != MDB_SUCCESS) return std::unexpected(Status{rc});
  // The view points into LMDB's map, not into a copy.
  return to_view(v);
}

std::expected<void, Status> Txn::put(MDB_dbi dbi, std::string_view key, std::string_view value) {
  MDB_val k = to_val(key);
  MDB_val v = to_val(value);
  // Flags 0 overwrite any value already stored under the key.
  return check(mdb_put(txn_, dbi, &k, &v, 0));
}

Result<bool> Txn::erase(MDB_dbi dbi, std::string_view key) {
  MDB_val k = to_val(key);
  // With no data given, the key is removed together with every value it holds.
  int rc = mdb_del(txn_, dbi, &k, nullptr);
  if (rc == MDB_NOTFOUND) return false;
  if (rc != MDB_SUCCESS) return std::unexpected(Status{rc});
  return true;
}

Result<std::size_t> Txn::pages(MDB_dbi dbi) const {
  MDB_stat stat{};
  if (auto ok = check(mdb_stat(txn_, dbi, &stat)); !ok) return std::unexpected(ok.error());
  // The three page kinds are summed; multiply by the page size to get bytes.
  return stat.ms_branch_pages + stat.ms_leaf_pages + stat.ms_overflow_pages;
}

std::expected<void, Status> Txn::commit() {
  // The handle is gone after mdb_txn_commit whatever its outcome.
  return check(mdb_txn_commit(std::exchange(txn_, nullptr)));
}

}  // namespace brenvo_agent::lmdb
