/*
 * Wraps an LMDB cursor whose next() walks a database from its first key onward, yielding views
 * that point into the transaction's memory.
 */
#include "lmdb/cursor.hpp"

#include <utility>

namespace brenvo_agent::lmdb {

Result<Cursor> Cursor::open(const Txn& txn, MDB_dbi dbi) {
  MDB_cursor* raw = nullptr;
  if (auto ok = check(mdb_cursor_open(txn.get(), dbi, &raw)); !ok) return std::unexpected(ok.error());
  return Cursor(raw);
}

Cursor::~Cursor() {
  if (cursor_) mdb_cursor_close(cursor_);
}

Cursor::Cursor(Cursor&& other) noexcept
    : cursor_(std::exchange(other.cursor_, nullptr)), started_(other.started_) {}

Result<std::optional<Entry>> Cursor::next() {
  MDB_val k{}, v{};
  // MDB_FIRST is used only on the first call; started_ is set even when that call fails or finds
  // nothing.
  int rc = mdb_cursor_get(cursor_, &k, &v, started_ ? MDB_NEXT : MDB_FIRST);
  started_ = true;
  if (rc == MDB_NOTFOUND) return std::nullopt;
  if (rc != MDB_SUCCESS) return std::unexpected(Status{rc});
  return Entry{to_view(k), to_view(v)};
}

}  // namespace brenvo_agent::lmdb
