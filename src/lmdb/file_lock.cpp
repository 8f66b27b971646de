/*
 * Opens a lock file, strips group and other permissions from it, then takes an exclusive flock
 * that is held through the returned object's descriptor.
 */
#include "lmdb/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace brenvo_agent::lmdb {

std::expected<FileLock, util::IoError> FileLock::acquire(const std::string& path, LockWait wait) {
  util::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return std::unexpected(util::IoError::last());
  // An older agent made its lock files readable by all.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(util::IoError::last());
  // The mask 07700 keeps the owner and special bits and clears every group and other bit.
  if ((status.st_mode & 077) != 0 && ::fchmod(fd.get(), status.st_mode & 07700) != 0) {
    return std::unexpected(util::IoError::last());
  }
  int operation = LOCK_EX | (wait == LockWait::Fail ? LOCK_NB : 0);
  // Only a signal interruption retries; with LOCK_NB a lock held elsewhere fails at once.
  while (::flock(fd.get(), operation) != 0) {
    if (errno != EINTR) return std::unexpected(util::IoError::last());
  }
  return FileLock(std::move(fd));
}

}  // namespace brenvo_agent::lmdb
