#include "controller/bundle/dest_path.hpp"

#include <sys/stat.h>

#include <algorithm>

#include "util/debug_text.hpp"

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

}  // namespace brenvo_agent::controller::bundle
