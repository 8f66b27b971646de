/*
 * Opens the growing environment at the map size LMDB reports and performs a remap: doubling a full
 * map, or adopting the file's size when another process grew it.
 */
#include "configdb/growing_env.hpp"

#include <mutex>

#include "configdb/store_error.hpp"
#include "log/log.hpp"

namespace brenvo_agent::configdb {
namespace {

constexpr std::string_view kLogTarget = "brenvo_agent::configdb";

// An error matches a code when it equals what from_store makes of that code.
bool is(const ConfigDbError& error, int code) { return error == from_store(lmdb::Status{code}); }

}  // namespace

Result<GrowingEnv> GrowingEnv::open(lmdb::Env env) {
  auto size = env.map_size();
  if (!size) return std::unexpected(from_store(size.error()));
  return GrowingEnv(std::move(env), *size);
}

bool GrowingEnv::needs_remap(const ConfigDbError& error) {
  return is(error, MDB_MAP_FULL) || is(error, MDB_MAP_RESIZED);
}

Result<void> GrowingEnv::remap(const ConfigDbError& error, std::size_t seen_size) {
  std::unique_lock hold(hold_);
  // Another operation remapped since this one failed, so its retry can simply run against the new
  // map.
  if (map_size_ != seen_size) return {};
  // A size of zero makes LMDB adopt the size the file now has; a full map of 64 MiB becomes 128
  // MiB.
  const std::size_t wanted = is(error, MDB_MAP_FULL) ? 2 * map_size_ : 0;
  if (auto ok = env_.set_map_size(wanted); !ok) return std::unexpected(from_store(ok.error()));
  auto size = env_.map_size();
  if (!size) return std::unexpected(from_store(size.error()));
  map_size_ = *size;
  log::debug(kLogTarget, "Config db map is now {} bytes", map_size_);
  return {};
}

}  // namespace brenvo_agent::configdb
