#pragma once
// Bundle destinations come from the server and are written and removed as root:
// only plain absolute paths below "/" are accepted, and they are reached without
// following a link that a user other than root could have placed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {

// Fails, with a text quoting `dest`, unless it is absolute, names something
// other than "/" once "." and ".." are worked out, has no ".." component, does
// not end in a "." component and holds no NUL or control character.
std::expected<void, std::string> check_dest_path(std::string_view dest);

// check_dest_path's rules, and for a plain copy, which names a file: no slash
// at the end.
std::expected<void, std::string> check_copy_dest(std::string_view dest);

// The rules of a deploy's destination: check_dest_path for an archive's folder,
// check_copy_dest for a copy.
std::expected<void, std::string> check_deploy_dest(std::string_view dest, bool archive);

// `dest` with "." and ".." worked out and without a slash at its end
// ("/opt/app/" is "/opt/app"): of a destination check_dest_path accepts, the
// path of the entry it names.
std::filesystem::path normal_dest(std::string_view dest);

// Fails, with a text quoting `dest`, when a symbolic link is at `dest`: an
// archive is never unpacked through one.
std::expected<void, std::string> check_archive_dest(std::string_view dest);

// Opens the folder `dir` (on the way to `dest`), walking from "/" one component
// at a time without following links, and making missing folders when `make` is
// set. A link on the way is followed only when root (or the agent's own user)
// owns it and it stands in a folder that nobody else can write, as a link root
// made (/opt -> /data/opt) does; any other link is refused with a text quoting
// `dest` and the link. Whatever is swapped in along the path after a component
// was opened is never followed.
std::expected<util::UniqueFd, std::string> open_dest_folder(std::string_view dir, std::string_view dest, bool make);

// Fails, with open_dest_folder's refusal, when a link on the way to `dest`'s
// folder would be refused; a missing folder or another failure is no refusal.
std::expected<void, std::string> check_dest_links(std::string_view dest);

// An archive's destination, opened once: the folder that holds it and the
// destination folder itself, which is never a link.
struct ArchiveDest {
  util::UniqueFd parent;
  util::UniqueFd dir;
  std::string name;  // of the destination in `parent`
};

// Opens the directory at `dest` as open_dest_folder reaches it (made with its
// parents when `make` is set), never through a link at `dest` itself: a link or
// anything but a directory there is refused, with a text quoting `dest`; another
// failure gives the system's text.
std::expected<ArchiveDest, std::string> open_archive_dest(std::string_view dest, bool make = false);

}  // namespace brenvo_agent::controller::bundle
