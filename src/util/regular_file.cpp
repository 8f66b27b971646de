#include "util/regular_file.hpp"

#include <fcntl.h>

namespace brenvo_agent::util {
namespace {

// O_NONBLOCK changes nothing for a regular file; for a FIFO or a device it keeps
// the open from waiting, and the check on the descriptor then refuses it.
constexpr int kOpenToRead = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

std::expected<UniqueFd, IoError> checked(UniqueFd fd, const struct stat* decided) {
  if (!fd.valid()) return std::unexpected(IoError::last());
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return std::unexpected(IoError::last());
  if (!S_ISREG(status.st_mode)) return std::unexpected(IoError::from_errno(EINVAL));
  if (decided && (status.st_dev != decided->st_dev || status.st_ino != decided->st_ino)) {
    return std::unexpected(IoError::from_errno(ENOENT));
  }
  return fd;
}

}  // namespace

std::expected<UniqueFd, IoError> open_regular_at(int folder, const std::string& name, const struct stat& decided) {
  return checked(UniqueFd(::openat(folder, name.c_str(), kOpenToRead | O_NOFOLLOW)), &decided);
}

std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& path) {
  return checked(UniqueFd(::open(path.c_str(), kOpenToRead)), nullptr);
}

}  // namespace brenvo_agent::util
