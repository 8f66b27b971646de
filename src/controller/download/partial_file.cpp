/*
 * Writes whole contents over a target through util::replace_file with mode 0600, and removes
 * leftover partial files.
 */
#include "controller/download/partial_file.hpp"

#include "util/partial_leftovers.hpp"
#include "util/replace_file.hpp"

namespace brenvo_agent::controller::download {

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target, std::string_view contents,
                                                   const util::Syncs& syncs) {
  // Wraps the single string as a one-chunk span, so both overloads share one path.
  return write_replacing(target, std::span<const std::string_view>(&contents, 1), syncs);
}

std::expected<void, util::IoError> write_replacing(const std::filesystem::path& target,
                                                   std::span<const std::string_view> chunks, const util::Syncs& syncs) {
  const auto fill = [&](int fd) -> std::expected<void, util::IoError> {
    for (const auto chunk : chunks) {
      // Stops at the first failed chunk and returns its error. What happens to the partial file is
      // left to replace_file.
      if (auto written = util::write_all(fd, chunk); !written) return written;
    }
    return {};
  };
  return util::replace_file(target, fill, 0600, syncs);
}

// The result of the removal is discarded, so leftovers that cannot be removed are not reported.
void remove_partial_files(const std::filesystem::path& dir, std::chrono::system_clock::time_point written_before) {
  (void)util::remove_partial_leftovers(dir, written_before);
}

}  // namespace brenvo_agent::controller::download
