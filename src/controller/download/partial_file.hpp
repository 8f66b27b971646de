#pragma once
// Downloads are written beside their target under a hidden temporary name and
// renamed over it once complete and synced, so no reader ever sees half a file
// and a failed download keeps the previous one.
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/io_error.hpp"

namespace brenvo_agent::controller::download {

// Writes `contents` to `target` through a ".part-" file in the same directory.
std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target, std::string_view contents);
// The same with the contents in chunks, written in order.
std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target,
                                                   std::span<const std::string_view> chunks);

// Removes ".part-" files that an interrupted agent left in `dir`.
void remove_partial_files(const std::filesystem::path& dir);

}  // namespace brenvo_agent::controller::download
