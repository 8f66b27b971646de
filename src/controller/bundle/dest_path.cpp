#include "controller/bundle/dest_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <deque>
#include <vector>

#include "util/debug_text.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

// As the kernel allows when it resolves a path.
constexpr int kMaxLinks = 40;

// The components of `path` in order, without empty ones.
std::vector<std::string_view> parts_of(std::string_view path) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start) out.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Whether the absolute `parts` name "/" once "." and ".." are worked out.
bool names_root(const std::vector<std::string_view>& parts) {
  size_t depth = 0;
  for (const auto part : parts) {
    if (part == "..") {
      depth = depth == 0 ? 0 : depth - 1;
    } else if (part != ".") {
      ++depth;
    }
  }
  return depth == 0;
}

// Every rule a destination must meet, in one place: a destination that passes
// names one entry below "/" by its own name, so its normal form neither is "/"
// nor drops a component, and a folder that holds it is never taken for it.
std::string_view refusal(std::string_view dest) {
  const auto control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; };
  if (!dest.starts_with('/')) return "it is not absolute";
  const auto parts = parts_of(dest);
  if (names_root(parts)) return "it is the root directory";
  if (std::ranges::any_of(dest, control)) return "it holds a control character";
  if (std::ranges::find(parts, "..") != parts.end()) return "it holds a \"..\" component";
  if (parts.back() == ".") return "its last component is \".\"";
  return {};
}

std::string refused(std::string_view dest, std::string_view why) {
  return "Refused destination " + util::quoted(dest) + ": " + std::string(why);
}

// The components of `path` in order, without empty ones and ".".
std::deque<std::string> components(std::string_view path) {
  std::deque<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = std::min(path.find('/', start), path.size());
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

util::UniqueFd open_folder_at(int folder, const std::string& name) {
  return util::UniqueFd(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool privileged(uid_t user) { return user == 0 || user == ::geteuid(); }

// A link root placed where nobody else can change it.
bool trusted_link(int folder, const struct stat& link) {
  struct stat holder {};
  if (::fstat(folder, &holder) != 0) return false;
  return privileged(link.st_uid) && privileged(holder.st_uid) && (holder.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::expected<std::string, std::string> link_target(int folder, const std::string& name) {
  std::string target(PATH_MAX, '\0');
  const ssize_t n = ::readlinkat(folder, name.c_str(), target.data(), target.size());
  if (n < 0) return std::unexpected(util::IoError::last().text());
  target.resize(static_cast<size_t>(n));
  return target;
}

// The folders walked so far, "/" first, and their names.
class Walk {
 public:
  explicit Walk(util::UniqueFd root) { folders_.push_back(std::move(root)); }
  int current() const { return folders_.back().get(); }
  void enter(util::UniqueFd folder, std::string name) {
    folders_.push_back(std::move(folder));
    names_.push_back(std::move(name));
  }
  void leave() {
    if (names_.empty()) return;  // ".." of "/" is "/"
    folders_.pop_back();
    names_.pop_back();
  }
  void restart() {
    folders_.resize(1);
    names_.clear();
  }
  std::string path_of(const std::string& name) const {
    std::string out;
    for (const auto& n : names_) out += "/" + n;
    return out + "/" + name;
  }
  util::UniqueFd take() { return std::move(folders_.back()); }

 private:
  std::vector<util::UniqueFd> folders_;
  std::vector<std::string> names_;
};

struct WalkError {
  std::string text;
  bool refused = false;  // a link on the way, rather than a failure of the system
};

std::unexpected<WalkError> system_error(const util::IoError& error) { return std::unexpected(WalkError{error.text()}); }

// The process's root folder. /proc/self/root names the same folder as "/"; it comes
// first because qemu's user mode, which runs the arm64 build's tests with a sysroot
// prefix, opens "/" itself inside that sysroot.
util::UniqueFd open_root() {
  util::UniqueFd root(::open("/proc/self/root", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root.valid()) return root;
  return util::UniqueFd(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

std::expected<util::UniqueFd, WalkError> walk_to(std::string_view dir, std::string_view dest, bool make) {
  util::UniqueFd root = open_root();
  if (!root.valid()) return system_error(util::IoError::last());
  Walk walk(std::move(root));
  auto todo = components(dir);
  int links = 0;
  while (!todo.empty()) {
    const auto name = std::move(todo.front());
    todo.pop_front();
    if (name == "..") {
      walk.leave();
      continue;
    }
    auto next = open_folder_at(walk.current(), name);
    if (!next.valid() && errno == ENOENT && make) {
      if (::mkdirat(walk.current(), name.c_str(), 0755) != 0 && errno != EEXIST) return system_error(util::IoError::last());
      next = open_folder_at(walk.current(), name);
    }
    if (next.valid()) {
      walk.enter(std::move(next), name);
      continue;
    }
    const auto error = util::IoError::last();
    struct stat status {};
    const bool link = (error.code == ELOOP || error.code == ENOTDIR) &&
                      ::fstatat(walk.current(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode);
    if (!link) return system_error(error);
    if (!trusted_link(walk.current(), status)) {
      return std::unexpected(WalkError{refused(dest, util::quoted(walk.path_of(name)) +
                                                         " is a symbolic link that a user other than root could have placed"),
                                       true});
    }
    if (++links > kMaxLinks) return system_error(util::IoError::from_errno(ELOOP));
    auto target = link_target(walk.current(), name);
    if (!target) return std::unexpected(WalkError{target.error()});
    if (target->starts_with('/')) walk.restart();
    auto parts = components(*target);
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return walk.take();
}

std::string_view parent_of(std::string_view dest) {
  const auto parts = components(dest);
  if (parts.empty()) return {};
  return dest.substr(0, dest.rfind(parts.back()));
}

}  // namespace

std::expected<void, std::string> check_dest_path(std::string_view dest) {
  const auto reason = refusal(dest);
  if (reason.empty()) return {};
  return std::unexpected(refused(dest, reason));
}

std::expected<void, std::string> check_copy_dest(std::string_view dest) {
  if (auto checked = check_dest_path(dest); !checked) return checked;
  // A slash at the end names a folder: the copy would make one, then fail.
  if (dest.ends_with('/')) return std::unexpected(refused(dest, "it ends with \"/\", which names a folder, not a file"));
  return {};
}

std::expected<void, std::string> check_deploy_dest(std::string_view dest, bool archive) {
  return archive ? check_dest_path(dest) : check_copy_dest(dest);
}

std::filesystem::path normal_dest(std::string_view dest) {
  auto path = std::filesystem::path(dest).lexically_normal();
  return path.has_filename() ? path : path.parent_path();
}

std::expected<void, std::string> check_archive_dest(std::string_view dest) {
  struct stat status {};
  if (::lstat(std::string(dest).c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
  return std::unexpected(refused(dest, "it is a symbolic link"));
}

std::expected<util::UniqueFd, std::string> open_dest_folder(std::string_view dir, std::string_view dest, bool make) {
  auto folder = walk_to(dir, dest, make);
  if (!folder) return std::unexpected(folder.error().text);
  return std::move(*folder);
}

std::expected<void, std::string> check_dest_links(std::string_view dest) {
  auto folder = walk_to(parent_of(dest), dest, false);
  if (!folder && folder.error().refused) return std::unexpected(folder.error().text);
  return {};
}

std::expected<ArchiveDest, std::string> open_archive_dest(std::string_view dest, bool make) {
  const auto parts = components(dest);
  if (parts.empty()) return std::unexpected(refused(dest, "it is the root directory"));
  const std::string name = parts.back();
  auto parent = open_dest_folder(parent_of(dest), dest, make);
  if (!parent) return std::unexpected(parent.error());
  if (make && ::mkdirat(parent->get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return std::unexpected(util::IoError::last().text());
  }
  auto dir = open_folder_at(parent->get(), name);
  if (dir.valid()) return ArchiveDest{std::move(*parent), std::move(dir), name};
  const auto error = util::IoError::last();
  if (error.code != ELOOP && error.code != ENOTDIR) return std::unexpected(error.text());
  // A link there gives either code; the refusal says what was found.
  struct stat status {};
  const bool link = error.code == ELOOP ||
                    (::fstatat(parent->get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode));
  return std::unexpected(refused(dest, link ? "it is a symbolic link" : "it is not a directory"));
}

}  // namespace brenvo_agent::controller::bundle
