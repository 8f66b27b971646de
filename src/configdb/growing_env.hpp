#pragma once
// The configuration database's LMDB environment, whose memory map grows when a
// write fills it. Its buckets only ever grow, so the map must not bound them: only
// a full disk may stop a write.
//
// LMDB lets the map change only while no transaction of the process is open. Every
// operation therefore runs under a shared hold, and a change of the map takes the
// hold exclusively, between operations.
#include <cstddef>
#include <shared_mutex>
#include <type_traits>

#include "configdb/error.hpp"
#include "configdb/result.hpp"
#include "lmdb/env.hpp"

namespace brenvo_agent::configdb {

class GrowingEnv {
 public:
  static Result<GrowingEnv> open(lmdb::Env env);

  GrowingEnv(GrowingEnv&& other) noexcept : env_(std::move(other.env_)), map_size_(other.map_size_) {}
  GrowingEnv& operator=(GrowingEnv&&) = delete;

  // Runs `operation`, one complete transaction on the environment. When it fails
  // because the map is full, the map doubles; when another process has grown the
  // file, the map takes its size. Then the operation runs once more.
  template <typename Operation>
  std::invoke_result_t<const Operation&, const lmdb::Env&> run(const Operation& operation);

  // For opening, before the environment is shared.
  const lmdb::Env& env() const { return env_; }

 private:
  GrowingEnv(lmdb::Env env, std::size_t map_size) : env_(std::move(env)), map_size_(map_size) {}
  // Whether `error` asks for a change of the map before a retry.
  static bool needs_remap(const ConfigDbError& error);
  // Changes the map as `error` asks, unless another operation already did since
  // the map had `seen_size` bytes.
  Result<void> remap(const ConfigDbError& error, std::size_t seen_size);

  lmdb::Env env_;
  std::size_t map_size_;  // changed only under the exclusive hold
  std::shared_mutex hold_;
};

template <typename Operation>
std::invoke_result_t<const Operation&, const lmdb::Env&> GrowingEnv::run(const Operation& operation) {
  std::shared_lock hold(hold_);
  auto result = operation(env_);
  if (result || !needs_remap(result.error())) return result;
  const std::size_t seen_size = map_size_;
  hold.unlock();
  if (auto remapped = remap(result.error(), seen_size); !remapped) return std::unexpected(remapped.error());
  hold.lock();
  return operation(env_);
}

}  // namespace brenvo_agent::configdb
