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

// Removes `name` in the folder open at `folder` with all it holds; a link there
// is removed itself. Goes on past failures and gives the first one.
std::expected<void, util::IoError> remove_tree_at(int folder, const std::string& name);

}  // namespace brenvo_agent::controller::bundle
