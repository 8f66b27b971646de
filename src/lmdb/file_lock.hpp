#pragma once
// An exclusive advisory lock (flock) on a file, held by one agent process for as
// long as the object lives. The kernel drops it when the process ends, however
// it ends, so a killed agent never leaves a stale lock behind.
#include <expected>
#include <string>

#include "util/io_error.hpp"

namespace brenvo_agent::lmdb {

enum class LockWait { Block, Fail };

class FileLock {
 public:
  // Opens (creating when missing) `path` and locks it. With Block the call waits
  // until another holder ends; with Fail it fails at once with EWOULDBLOCK.
  static std::expected<FileLock, util::IoError> acquire(const std::string& path, LockWait wait);

  FileLock() = default;
  ~FileLock();
  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  void release();

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace brenvo_agent::lmdb
