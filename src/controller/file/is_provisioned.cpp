/*
 * Decides whether a downloaded file is in place by resolving its path through file_path, then
 * comparing the size stat reports with the size its file info records.
 */
#include "controller/file/is_provisioned.hpp"

#include <sys/stat.h>

#include "controller/file/file_path.hpp"
#include "log/log.hpp"
#include "proto/debug_text.hpp"
#include "util/io_error.hpp"

namespace brenvo_agent::controller::file {
namespace {
constexpr const char* kTarget = "brenvo_agent::controller::file::is_provisioned";
}

std::expected<bool, std::string> is_provisioned(const platform::Paths& paths, const brenvo::agent::v1::FileInfo& info) {
  log::trace(kTarget, "({}, {})", paths.download_dir.string(), log::lazy([&] { return proto::debug_text(info); }));
  auto path = file_path(paths, info.id());
  if (!path) return std::unexpected(path.error());
  struct stat status {};
  if (::stat(path->c_str(), &status) != 0) {
    // A missing path is an ordinary answer, false, not a failure.
    if (errno == ENOENT) return false;
    const auto text = util::IoError::last().text();
    log::error(kTarget, "Failed checking for existence of file: {}", text);
    return std::unexpected(text);
  }
  // Both sizes are widened to uint64_t so the signed st_size compares with the proto size; a file
  // of another length reads as not provisioned.
  return static_cast<uint64_t>(status.st_size) == static_cast<uint64_t>(info.size());
}

}  // namespace brenvo_agent::controller::file
