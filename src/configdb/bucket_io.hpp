#pragma once
// The transaction shapes shared by the ConfigDb operations: a single read, a list
// read, a single write and a delete, each one transaction of its own, run through
// GrowingEnv so that a full map grows instead of failing the write.
#include <string>
#include <string_view>
#include <vector>

#include "configdb/error.hpp"
#include "configdb/growing_env.hpp"
#include "configdb/result.hpp"
#include "lmdb/cursor.hpp"
#include "lmdb/env.hpp"
#include "lmdb/txn.hpp"
#include "proto/codec.hpp"

namespace brenvo_agent::configdb::bucket_io {

// Every key carries a one-byte prefix: LMDB refuses empty keys, and an empty id is
// a valid id. The prefix keeps the byte order of the ids.
std::string key_of(std::string_view id);
// The id inside a stored key; IncompatibleValue for a key without the prefix or
// that is not valid UTF-8.
Result<std::string_view> id_of(std::string_view key);

Result<lmdb::Txn> begin(const lmdb::Env& env, lmdb::Mode mode);
Result<void> commit(lmdb::Txn& txn);
// The stored bytes under `id`; NotFound when missing.
Result<std::string_view> get(const lmdb::Txn& txn, MDB_dbi bucket, std::string_view id);
Result<void> put(lmdb::Txn& txn, MDB_dbi bucket, std::string_view id, std::string_view bytes);

template <typename T>
Result<T> decode(std::string_view bytes) {
  auto message = proto::decode_as<T>(bytes);
  if (!message) return std::unexpected(ConfigDbError::incompatible_value());
  return std::move(*message);
}

template <typename T>
Result<T> read_one(GrowingEnv& env, MDB_dbi bucket, std::string_view id) {
  return env.run([&](const lmdb::Env& store) -> Result<T> {
    auto txn = begin(store, lmdb::Mode::Read);
    if (!txn) return std::unexpected(txn.error());
    auto bytes = get(*txn, bucket, id);
    if (!bytes) return std::unexpected(bytes.error());
    return decode<T>(*bytes);
  });
}

// A stored id (UTF-8 text).
Result<std::string> read_text(GrowingEnv& env, MDB_dbi bucket, std::string_view key);

// Every record of the bucket in key order; the first undecodable one fails it all.
template <typename T>
Result<std::vector<T>> read_all(GrowingEnv& env, MDB_dbi bucket);

// Puts one record under `id`, replacing what was there.
Result<void> write(GrowingEnv& env, MDB_dbi bucket, std::string_view id, std::string_view bytes);
// Removes `id`; NotFound (and nothing written) when it is not there.
Result<void> erase(GrowingEnv& env, MDB_dbi bucket, std::string_view id);

Result<lmdb::Cursor> cursor(const lmdb::Txn& txn, MDB_dbi bucket);
Result<std::optional<lmdb::Entry>> next(lmdb::Cursor& cursor);

template <typename T>
Result<std::vector<T>> read_all(GrowingEnv& env, MDB_dbi bucket) {
  return env.run([&](const lmdb::Env& store) -> Result<std::vector<T>> {
    auto txn = begin(store, lmdb::Mode::Read);
    if (!txn) return std::unexpected(txn.error());
    auto walk = cursor(*txn, bucket);
    if (!walk) return std::unexpected(walk.error());
    std::vector<T> records;
    while (true) {
      auto entry = next(*walk);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return records;
      auto record = decode<T>((*entry)->value);
      if (!record) return std::unexpected(record.error());
      records.push_back(std::move(*record));
    }
  });
}

}  // namespace brenvo_agent::configdb::bucket_io
