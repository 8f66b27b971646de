#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "util/private_name.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::util {
namespace {

std::expected<UniqueFd, IoError> open_folder(const std::filesystem::path& target) {
  const auto folder = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
  UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(IoError::last());
  return fd;
}

// A new file of our own, readable by nobody else; O_EXCL so a planted file or
// link is never written through.
std::expected<UniqueFd, IoError> create_unique(int folder, std::string& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = private_name(kPartialFilePrefix);
    const int fd = ::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<void, IoError> fill_and_sync(const UniqueFd& fd, const FillFile& fill, mode_t mode, const Syncs& syncs) {
  if (::fchmod(fd.get(), mode) != 0) return std::unexpected(IoError::last());
  if (auto filled = fill(fd.get()); !filled) return filled;
  return syncs.file(fd.get());
}

}  // namespace

std::expected<void, IoError> sync_fd(int fd) {
  if (::fsync(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return std::unexpected(IoError::last());
  return {};
}

std::expected<void, IoError> replace_file(const std::filesystem::path& target, const FillFile& fill, mode_t mode,
                                          const Syncs& syncs) {
  auto folder = open_folder(target);
  if (!folder) return std::unexpected(folder.error());
  return replace_file_at(folder->get(), target.filename().string(), fill, mode, syncs);
}

std::expected<void, IoError> replace_file_at(int folder, const std::string& name, const FillFile& fill, mode_t mode,
                                             const Syncs& syncs) {
  std::string temp;
  auto fd = create_unique(folder, temp);
  if (!fd) return std::unexpected(fd.error());
  auto filled = fill_and_sync(*fd, fill, mode, syncs);
  *fd = UniqueFd();
  if (!filled || ::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
    const auto error = filled ? IoError::last() : filled.error();
    ::unlinkat(folder, temp.c_str(), 0);
    return std::unexpected(error);
  }
  // Until the rename is on disk the new file does not count as placed, but it
  // stays: removing it would leave nothing at the name. The caller writes it
  // anew at its next attempt rather than syncing again, which proves nothing
  // after a failure (the kernel may have dropped the pages it could not write
  // and report them clean).
  return syncs.folder(folder);
}

std::expected<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(IoError::last());
    if (n == 0) return std::unexpected(IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace brenvo_agent::util
