/*
 * Shared helpers for the ConfigDb's LMDB transactions. They turn ids into prefixed keys and back,
 * map store errors into ConfigDbError, and turn a missing key into NotFound. read_text, write and
 * erase each run one whole transaction inside GrowingEnv::run, beginning, acting and committing
 * within it.
 */
#include "configdb/bucket_io.hpp"

#include "configdb/store_error.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::configdb::bucket_io {
namespace {

constexpr char kKeyPrefix = 'k';

// check_utf8 reports something only for invalid text, so its absence means the text is valid.
bool valid_utf8(std::string_view text) { return !util::check_utf8(text); }

}  // namespace

// The id "abc" becomes "kabc", and an empty id becomes "k".
std::string key_of(std::string_view id) {
  std::string key;
  key.reserve(id.size() + 1);
  key.push_back(kKeyPrefix);
  key.append(id);
  return key;
}

// The returned view points into the storage of `key`, so it lasts only as long as that key does,
// for example while the transaction it was read in stays open.
Result<std::string_view> id_of(std::string_view key) {
  if (key.empty() || key.front() != kKeyPrefix) return std::unexpected(ConfigDbError::incompatible_value());
  key.remove_prefix(1);
  if (!valid_utf8(key)) return std::unexpected(ConfigDbError::incompatible_value());
  return key;
}

Result<lmdb::Txn> begin(const lmdb::Env& env, lmdb::Mode mode) {
  auto txn = lmdb::Txn::begin(env, mode);
  if (!txn) return std::unexpected(from_store(txn.error()));
  return std::move(*txn);
}

Result<void> commit(lmdb::Txn& txn) {
  if (auto ok = txn.commit(); !ok) return std::unexpected(from_store(ok.error()));
  return {};
}

Result<std::string_view> get(const lmdb::Txn& txn, MDB_dbi bucket, std::string_view id) {
  auto bytes = txn.find(bucket, key_of(id));
  if (!bytes) return std::unexpected(from_store(bytes.error()));
  if (!*bytes) return std::unexpected(ConfigDbError::not_found());
  // The view points into the map and stays valid only inside this transaction.
  return **bytes;
}

Result<void> put(lmdb::Txn& txn, MDB_dbi bucket, std::string_view id, std::string_view bytes) {
  if (auto ok = txn.put(bucket, key_of(id), bytes); !ok) return std::unexpected(from_store(ok.error()));
  return {};
}

Result<std::string> read_text(GrowingEnv& env, MDB_dbi bucket, std::string_view key) {
  return env.run([&](const lmdb::Env& store) -> Result<std::string> {
    auto txn = begin(store, lmdb::Mode::Read);
    if (!txn) return std::unexpected(txn.error());
    auto bytes = get(*txn, bucket, key);
    if (!bytes) return std::unexpected(bytes.error());
    if (!valid_utf8(*bytes)) return std::unexpected(ConfigDbError::incompatible_value());
    // Copied before the transaction ends, since the view into the map does not outlive it.
    return std::string(*bytes);
  });
}

Result<void> write(GrowingEnv& env, MDB_dbi bucket, std::string_view id, std::string_view bytes) {
  return env.run([&](const lmdb::Env& store) -> Result<void> {
    auto txn = begin(store, lmdb::Mode::Write);
    if (!txn) return std::unexpected(txn.error());
    // A failed put returns before commit, so the write transaction is never committed.
    if (auto ok = put(*txn, bucket, id, bytes); !ok) return ok;
    return commit(*txn);
  });
}

Result<void> erase(GrowingEnv& env, MDB_dbi bucket, std::string_view id) {
  return env.run([&](const lmdb::Env& store) -> Result<void> {
    auto txn = begin(store, lmdb::Mode::Write);
    if (!txn) return std::unexpected(txn.error());
    auto removed = txn->erase(bucket, key_of(id));
    if (!removed) return std::unexpected(from_store(removed.error()));
    // Nothing removed means the id was absent; commit is skipped and NotFound is returned.
    if (!*removed) return std::unexpected(ConfigDbError::not_found());
    return commit(*txn);
  });
}

Result<lmdb::Cursor> cursor(const lmdb::Txn& txn, MDB_dbi bucket) {
  auto walk = lmdb::Cursor::open(txn, bucket);
  if (!walk) return std::unexpected(from_store(walk.error()));
  return std::move(*walk);
}

Result<std::optional<lmdb::Entry>> next(lmdb::Cursor& cursor) {
  auto entry = cursor.next();
  if (!entry) return std::unexpected(from_store(entry.error()));
  // An empty optional marks the end of the bucket.
  return *entry;
}

}  // namespace brenvo_agent::configdb::bucket_io
