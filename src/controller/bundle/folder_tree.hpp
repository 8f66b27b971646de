#pragma once
// Folders looked at and removed through descriptors, never through a link.
#include <expected>
#include <string>
#include <vector>

#include "util/io_error.hpp"

namespace brenvo_agent::controller::bundle {

// The names in the folder open at `folder`, without "." and "..".
std::expected<std::vector<std::string>, util::IoError> names_in(int folder);

// Whether the folders open at `a` and `b` are on one mount, so that a rename
// can move an entry from one to the other; false when either cannot be looked at.
bool on_one_mount(int a, int b);

// Whether the entry `name` in the folder open at `folder` lies on another mount
// than the folder: a folder something is mounted on, or a file bound over.
// False when either cannot be looked at.
bool is_mount_point_at(int folder, const std::string& name);

// Removes `name` in the folder open at `folder` with all it holds; a link there
// is removed itself. It never reaches into another file system: a mount point
// (a folder or a file bound over) stays, with the folders that hold it, and is
// no failure. Goes on past failures and gives the first one, else the paths of
// the mount points left ("name/inner/mount").
std::expected<std::vector<std::string>, util::IoError> remove_tree_at(int folder, const std::string& name);

// The same for everything in the folder open at `folder`, which stays; the
// paths given start below it.
std::expected<std::vector<std::string>, util::IoError> remove_inside(int folder);

}  // namespace brenvo_agent::controller::bundle
