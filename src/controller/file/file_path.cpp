/*
 * Maps a file id to its path in the download directory, refusing ids that fail the safe-name check
 * or begin with a dot.
 */
#include "controller/file/file_path.hpp"

#include "util/debug_text.hpp"
#include "util/safe_name.hpp"

namespace brenvo_agent::controller::file {

std::expected<std::filesystem::path, std::string> file_path(const platform::Paths& paths, std::string_view id) {
  if (auto safe = util::check_safe_name("file id", id); !safe) return std::unexpected(safe.error());
  if (id.front() == '.') return std::unexpected("Refused file id " + util::quoted(id) + ": it starts with \".\"");
  return paths.download_dir / id;
}

}  // namespace brenvo_agent::controller::file
