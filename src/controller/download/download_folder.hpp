#pragma once
// The download folder holds the agent's own copies of every file the server
// sends, whatever mode their deployed copies get, so nobody else may look in.
#include <expected>
#include <filesystem>

#include "util/io_error.hpp"

namespace brenvo_agent::controller::download {

// Creates the folder 0700 when it is missing (the folders above it as usual);
// an existing one is no error.
std::expected<void, util::IoError> make_download_folder(const std::filesystem::path& dir);

// Makes an existing folder 0700 (an older agent made it 0755); a missing one is no error.
std::expected<void, util::IoError> make_download_folder_private(const std::filesystem::path& dir);

}  // namespace brenvo_agent::controller::download
