#include "controller/bundle/dest_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "util/debug_text.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

bool has_parent_component(std::string_view dest) {
  size_t start = 0;
  while (start <= dest.size()) {
    const size_t end = std::min(dest.find('/', start), dest.size());
    if (dest.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

std::string_view refusal(std::string_view dest) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (!dest.starts_with('/')) return "it is not absolute";
  if (dest.find_first_not_of('/') == std::string_view::npos) return "it is the root directory";
  if (std::ranges::any_of(dest, control)) return "it holds a control character";
  if (has_parent_component(dest)) return "it holds a \"..\" component";
  return {};
}

}  // namespace

std::expected<void, std::string> check_dest_path(std::string_view dest) {
  const auto reason = refusal(dest);
  if (reason.empty()) return {};
  return std::unexpected("Refused destination " + util::quoted(dest) + ": " + std::string(reason));
}

std::expected<void, std::string> check_archive_dest(std::string_view dest) {
  struct stat status {};
  if (::lstat(std::string(dest).c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  return std::unexpected("Refused destination " + util::quoted(dest) + ": it is a symbolic link");
}

std::expected<util::UniqueFd, std::string> open_archive_dest(std::string_view dest) {
  const std::string path(dest);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.valid()) return fd;
  const auto error = util::IoError::last();
  if (error.code != ELOOP && error.code != ENOTDIR) return std::unexpected(error.text());
  // A link there gives either code; the refusal says what was found.
  struct stat status {};
  const bool link = error.code == ELOOP || (::lstat(path.c_str(), &status) == 0 && S_ISLNK(status.st_mode));
  return std::unexpected("Refused destination " + util::quoted(dest) + (link ? ": it is a symbolic link" : ": it is not a directory"));
}

}  // namespace brenvo_agent::controller::bundle
