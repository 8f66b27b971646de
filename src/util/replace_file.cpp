#include "util/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>
#include <string>

#include "util/unique_fd.hpp"

namespace brenvo_agent::util {
namespace {

std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out += kLetters[pick(device)];
  return out;
}

// A new file of our own; O_EXCL so a planted file or link is never written through.
std::expected<UniqueFd, IoError> create_unique(const std::filesystem::path& dir, std::filesystem::path& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = dir / (std::string(kPartialFilePrefix) + random_suffix());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EEXIST) return std::unexpected(IoError::last());
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

std::expected<void, IoError> fill_and_sync(const UniqueFd& fd, const FillFile& fill, std::optional<mode_t> mode) {
  if (auto filled = fill(fd.get()); !filled) return filled;
  if (mode && ::fchmod(fd.get(), *mode) != 0) return std::unexpected(IoError::last());
  if (::fsync(fd.get()) != 0) return std::unexpected(IoError::last());
  return {};
}

// Makes the rename itself survive a power cut.
void sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::expected<void, IoError> replace_file(const std::filesystem::path& target, const FillFile& fill,
                                          std::optional<mode_t> mode) {
  std::filesystem::path temp;
  auto fd = create_unique(target.parent_path(), temp);
  if (!fd) return std::unexpected(fd.error());
  auto filled = fill_and_sync(*fd, fill, mode);
  *fd = UniqueFd();
  if (filled && ::rename(temp.c_str(), target.c_str()) == 0) {
    sync_directory(target.parent_path());
    return {};
  }
  const auto error = filled ? IoError::last() : filled.error();
  ::unlink(temp.c_str());
  return std::unexpected(error);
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
