#include "lmdb/env.hpp"

#include <sys/stat.h>

#include <string>
#include <utility>

namespace brenvo_agent::lmdb {
namespace {

// The stores are the agent's alone: new files are made 0600 and a data or lock
// file that an older agent left readable by others loses those bits.
constexpr mdb_mode_t kFileMode = 0600;

// LMDB's lock file, beside the data file or in the store's folder. It is made
// private by its path: closing a descriptor of it would drop the record locks
// LMDB holds on it.
std::expected<void, Status> keep_lock_file_private(MDB_env* env) {
  const char* path = nullptr;
  unsigned int flags = 0;
  if (auto ok = check(mdb_env_get_path(env, &path)); !ok) return ok;
  if (auto ok = check(mdb_env_get_flags(env, &flags)); !ok) return ok;
  if ((flags & MDB_NOLOCK) != 0) return {};
  const std::string lock = std::string(path) + ((flags & MDB_NOSUBDIR) != 0 ? "-lock" : "/lock.mdb");
  struct stat status {};
  if (::lstat(lock.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || (status.st_mode & 077) == 0) return {};
  if (::chmod(lock.c_str(), status.st_mode & 07700) != 0) return std::unexpected(Status{errno});
  return {};
}

std::expected<void, Status> keep_private(MDB_env* env) {
  mdb_filehandle_t fd = -1;
  if (auto ok = check(mdb_env_get_fd(env, &fd)); !ok) return ok;
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(Status{errno});
  if ((status.st_mode & 077) != 0 && ::fchmod(fd, status.st_mode & 07700) != 0) return std::unexpected(Status{errno});
  return keep_lock_file_private(env);
}

}  // namespace

Result<Env> Env::open(const std::string& path, const EnvOptions& options) {
  MDB_env* raw = nullptr;
  if (auto rc = mdb_env_create(&raw); rc != MDB_SUCCESS) return std::unexpected(Status{rc});
  Env env(raw);
  if (auto ok = check(mdb_env_set_mapsize(raw, options.map_size)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(mdb_env_set_maxdbs(raw, options.max_dbs)); !ok) return std::unexpected(ok.error());
  if (auto ok = check(mdb_env_open(raw, path.c_str(), options.flags | MDB_NOTLS, kFileMode)); !ok) {
    return std::unexpected(ok.error());
  }
  if (auto ok = keep_private(raw); !ok) return std::unexpected(ok.error());
  // Reader slots of a process that died (killed mid-read) would pin old pages for ever.
  int dead = 0;
  if (auto ok = check(mdb_reader_check(raw, &dead)); !ok) return std::unexpected(ok.error());
  return env;
}

Env::~Env() { close(); }

Env::Env(Env&& other) noexcept : env_(std::exchange(other.env_, nullptr)) {}

Env& Env::operator=(Env&& other) noexcept {
  if (this != &other) {
    close();
    env_ = std::exchange(other.env_, nullptr);
  }
  return *this;
}

Result<std::size_t> Env::page_size() const {
  MDB_stat stat{};
  if (auto ok = check(mdb_env_stat(env_, &stat)); !ok) return std::unexpected(ok.error());
  return stat.ms_psize;
}

Result<std::size_t> Env::map_size() const {
  MDB_envinfo info{};
  if (auto ok = check(mdb_env_info(env_, &info)); !ok) return std::unexpected(ok.error());
  return info.me_mapsize;
}

std::expected<void, Status> Env::set_map_size(std::size_t bytes) const {
  return check(mdb_env_set_mapsize(env_, bytes));
}

std::expected<void, Status> Env::sync() const { return check(mdb_env_sync(env_, 1)); }

void Env::close() {
  if (env_) mdb_env_close(std::exchange(env_, nullptr));
}

}  // namespace brenvo_agent::lmdb
