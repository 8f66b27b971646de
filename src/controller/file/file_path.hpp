#pragma once
// Where a downloaded file lives: the download directory joined with its file id.
// Every part that reads a downloaded file finds it through here.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/paths.hpp"

namespace brenvo_agent::controller::file {

// The path of file `id` in the download directory of `paths`. Touches nothing on
// disk. Fails, with a text quoting the id, for an id that is not one plain name
// (see util::check_safe_name) or that starts with "." (kept for the download's
// own temporary files).
std::expected<std::filesystem::path, std::string> file_path(const platform::Paths& paths, std::string_view id);

}  // namespace brenvo_agent::controller::file
