#pragma once
// An exclusive advisory lock (flock) on a file, held by one agent process for as
// long as the object lives. The kernel drops it when the process ends, however
// it ends, so a killed agent never leaves a stale lock behind.
#include <expected>
#include <string>
#include <utility>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::lmdb {

enum class LockWait { Block, Fail };

class FileLock {
 public:
  // Opens (creating when missing, 0600; an existing file loses group and other
  // bits) `path` and locks it. With Block the call waits
  // until another holder ends; with Fail it fails at once with EWOULDBLOCK.
  static std::expected<FileLock, util::IoError> acquire(const std::string& path, LockWait wait);

  FileLock() = default;
  FileLock(FileLock&&) = default;
  // Not assignable: the descriptor's move would keep the old lock alive in the source.
  FileLock& operator=(FileLock&&) = delete;

  // Closes the descriptor, which drops the lock.
  void release() { fd_ = util::UniqueFd(); }

 private:
  explicit FileLock(util::UniqueFd fd) : fd_(std::move(fd)) {}
  util::UniqueFd fd_;
};

}  // namespace brenvo_agent::lmdb
