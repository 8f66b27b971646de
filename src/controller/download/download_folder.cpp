/*
 * Creates the download folder with mode 0700, or sets an existing folder to that mode.
 */
#include "controller/download/download_folder.hpp"

#include <sys/stat.h>

namespace brenvo_agent::controller::download {

std::expected<void, util::IoError> make_download_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // Parents are created with their default modes. Only the folder itself is made with 0700, and an
  // existing folder keeps whatever mode it has.
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return std::unexpected(util::IoError::from_errno(ec.value()));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(util::IoError::last());
  return {};
}

std::expected<void, util::IoError> make_download_folder_private(const std::filesystem::path& dir) {
  // ENOENT is ignored, so a folder that has not been created yet is not an error.
  if (::chmod(dir.c_str(), 0700) != 0 && errno != ENOENT) return std::unexpected(util::IoError::last());
  return {};
}

}  // namespace brenvo_agent::controller::download
