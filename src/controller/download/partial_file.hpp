#pragma once
// Downloads are written beside their target under a hidden temporary name and
// renamed over it once complete and synced, so no reader ever sees half a file
// and a failed download keeps the previous one. Downloaded files are private
// (0600): deployed copies get the modes their bundles give.
#include <chrono>
#include <expected>
#include <filesystem>
#include <span>
#include <string_view>

#include "util/io_error.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::download {

// Writes `contents` to `target` through a ".part-" file in the same directory.
std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target, std::string_view contents,
                                                   const util::Syncs& syncs = {});
// The same with the contents in chunks, written in order.
std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target,
                                                   std::span<const std::string_view> chunks,
                                                   const util::Syncs& syncs = {});

// Removes the ".part-" files that an interrupted agent left in `dir`: those
// last written before `written_before`, so no writer of this run loses its file.
void remove_partial_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point written_before);

}  // namespace brenvo_agent::controller::download
