#pragma once
// Bundle destinations come from the server and are written and removed as root:
// only plain absolute paths below "/" are accepted.
#include <expected>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

// Fails, with a text quoting `dest`, unless it is absolute, not "/" itself, has
// no ".." component and holds no NUL or control character.
std::expected<void, std::string> check_dest_path(std::string_view dest);

// Fails, with a text quoting `dest`, when a symbolic link is at `dest`: an
// archive is never unpacked through one.
std::expected<void, std::string> check_archive_dest(std::string_view dest);

// Opens the directory at `dest` once, never through a link there, for an unpack
// that works from the descriptor: whatever is swapped in at the path later is
// never followed. A link or anything but a directory is refused, with a text
// quoting `dest`; another failure gives the system's text.
std::expected<util::UniqueFd, std::string> open_archive_dest(std::string_view dest);

}  // namespace brenvo_agent::controller::bundle
