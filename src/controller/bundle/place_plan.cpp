#include "controller/bundle/place_plan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "controller/bundle/already_there.hpp"
#include "controller/bundle/folder_tree.hpp"
#include "util/debug_text.hpp"

namespace brenvo_agent::controller::bundle {

Brought::~Brought() {
  for (const auto& [folder, name] : made_) (void)remove_tree_at(folder, name);
}

std::unexpected<PlaceFailure> failed(const util::IoError& error, bool sync) {
  return std::unexpected(PlaceFailure{error.text(), sync});
}

namespace {

constexpr int kOpenFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A rename cannot cross into another mount, and a tree is placed whole or not
// at all: found before anything moves.
std::unexpected<PlaceFailure> across_mount(const std::string& path) {
  return std::unexpected(
      PlaceFailure{util::quoted(path) + " in it is a mount point, which an archive is never placed across: nothing was moved"});
}

// A folder that holds something cannot give way to a file or a link (tar fails
// the same way), nor can a mount point: found before anything moves, so that
// no failure leaves half of the tree placed.
std::expected<void, PlaceFailure> check_replaced_folder(int to, const std::string& name, const std::string& path) {
  util::UniqueFd folder(::openat(to, name.c_str(), kOpenFolder));
  if (!folder.valid()) return {};  // swapped since: the move finds out
  if (!on_one_mount(to, folder.get())) return across_mount(path);
  auto names = names_in(folder.get());
  if (names && !names->empty()) return failed(util::IoError::from_errno(ENOTEMPTY), false);
  return {};
}

}  // namespace

// `path` is the folder's place in the destination, for messages.
std::expected<void, PlaceFailure> plan_folder(int from, int to, const std::string& path, Plan& plan) {
  auto names = names_in(from);
  if (!names) return failed(names.error(), false);
  for (const auto& name : *names) {
    const auto inner_path = path.empty() ? name : path + "/" + name;
    struct stat staged {};
    struct stat existing {};
    if (::fstatat(from, name.c_str(), &staged, AT_SYMLINK_NOFOLLOW) != 0) return failed(util::IoError::last(), false);
    const bool found = ::fstatat(to, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
    if (found && S_ISDIR(staged.st_mode) && S_ISDIR(existing.st_mode)) {
      util::UniqueFd inner_to(::openat(to, name.c_str(), kOpenFolder));
      if (inner_to.valid()) {  // else swapped for something else since: replaced
        if (!on_one_mount(to, inner_to.get())) return across_mount(inner_path);
        util::UniqueFd inner_from(::openat(from, name.c_str(), kOpenFolder));
        if (!inner_from.valid()) return failed(util::IoError::last(), false);
        const int inner_to_fd = plan.held.emplace_back(std::move(inner_to)).get();
        const int inner_from_fd = plan.held.emplace_back(std::move(inner_from)).get();
        if (auto planned = plan_folder(inner_from_fd, inner_to_fd, inner_path, plan); !planned) return planned;
        plan.owners.push_back({inner_to_fd, staged});
        continue;
      }
    }
    if (found && S_ISDIR(existing.st_mode) && !S_ISDIR(staged.st_mode)) {
      if (auto fits = check_replaced_folder(to, name, inner_path); !fits) return fits;
    }
    // A file bound over cannot be replaced either.
    if (found && !S_ISDIR(existing.st_mode) && is_mount_point_at(to, name)) return across_mount(inner_path);
    if (found && !plan.again && already_there(from, to, name, staged, existing)) {
      plan.in_place.emplace_back(from, name);
      continue;
    }
    plan.moves.push_back({from, to, name, staged, name});
  }
  return {};
}

}  // namespace brenvo_agent::controller::bundle
