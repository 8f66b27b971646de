#include "controller/download/partial_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::download {
namespace {

constexpr std::string_view kPrefix = ".part-";

std::string random_suffix() {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  std::string out;
  for (int i = 0; i < 12; ++i) out += kLetters[pick(device)];
  return out;
}

// A new file of our own; O_EXCL so a planted file or link is never written through.
std::expected<util::UniqueFd, util::IoError> create_unique(const std::filesystem::path& dir, std::filesystem::path& name) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    name = dir / (std::string(kPrefix) + random_suffix());
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return util::UniqueFd(fd);
    if (errno != EEXIST) return std::unexpected(util::IoError::last());
  }
  return std::unexpected(util::IoError::from_errno(EEXIST));
}

std::expected<void, util::IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(util::IoError::last());
    if (n == 0) return std::unexpected(util::IoError::from_errno(EIO));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<void, util::IoError> fill(const util::UniqueFd& fd, std::span<const std::string_view> chunks) {
  for (const auto chunk : chunks) {
    if (auto written = write_all(fd.get(), chunk); !written) return written;
  }
  if (::fsync(fd.get()) != 0) return std::unexpected(util::IoError::last());
  return {};
}

// Makes the rename itself survive a power cut.
void sync_directory(const std::filesystem::path& dir) {
  util::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) ::fsync(fd.get());
}

}  // namespace

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target, std::string_view contents) {
  return write_replacing(target, std::span<const std::string_view>(&contents, 1));
}

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target,
                                                   std::span<const std::string_view> chunks) {
  std::filesystem::path temp;
  auto fd = create_unique(target.parent_path(), temp);
  if (!fd) return std::unexpected(fd.error());
  auto filled = fill(*fd, chunks);
  *fd = util::UniqueFd();
  if (filled && ::rename(temp.c_str(), target.c_str()) == 0) {
    sync_directory(target.parent_path());
    return {};
  }
  const auto error = filled ? util::IoError::last() : filled.error();
  ::unlink(temp.c_str());
  return std::unexpected(error);
}

void remove_partial_files(const std::filesystem::path& dir) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().filename().string().starts_with(kPrefix)) std::filesystem::remove(it->path(), ec);
  }
}

}  // namespace brenvo_agent::controller::download
