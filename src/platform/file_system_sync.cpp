/*
 * Calls syncfs on the descriptor and reports a failure as the last errno.
 */
#include "platform/file_system_sync.hpp"

#include <unistd.h>

namespace brenvo_agent::platform {

std::expected<void, util::IoError> sync_file_system(int fd) {
  if (::syncfs(fd) != 0) return std::unexpected(util::IoError::last());
  return {};
}

}  // namespace brenvo_agent::platform
