#pragma once
// An opened LMDB environment, closed when the owner goes away.
#include <lmdb.h>

#include <cstddef>
#include <string>

#include "lmdb/status.hpp"

namespace brenvo_agent::lmdb {

struct EnvOptions {
  unsigned flags = 0;       // MDB_NOSUBDIR, MDB_NOMETASYNC, ...
  std::size_t map_size = 0; // upper bound of the data file, in bytes
  unsigned max_dbs = 0;     // number of named databases
};

class Env {
 public:
  // Opens (creating when missing) the environment at `path`, its files the
  // owner's alone (0600; an existing data file loses group and other bits).
  // MDB_NOTLS is always added: read transactions belong to their object, not to
  // the thread, so any number of task threads can read without holding reader
  // slots for their life.
  static Result<Env> open(const std::string& path, const EnvOptions& options);

  Env() = default;
  ~Env();
  Env(Env&& other) noexcept;
  Env& operator=(Env&& other) noexcept;
  Env(const Env&) = delete;
  Env& operator=(const Env&) = delete;

  MDB_env* get() const { return env_; }
  explicit operator bool() const { return env_ != nullptr; }
  Result<std::size_t> page_size() const;
  // The size of the memory map: the most the data file can grow to before a write
  // fails with MDB_MAP_FULL.
  Result<std::size_t> map_size() const;
  // Changes the map size; 0 takes the size another process has grown the file to.
  // No transaction of this process may be open during the call.
  std::expected<void, Status> set_map_size(std::size_t bytes) const;
  // Writes buffered data and metadata to disk.
  std::expected<void, Status> sync() const;
  void close();

 private:
  explicit Env(MDB_env* env) : env_(env) {}
  MDB_env* env_ = nullptr;
};

}  // namespace brenvo_agent::lmdb
