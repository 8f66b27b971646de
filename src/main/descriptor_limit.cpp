/*
 * Raises the soft limit on open files to the hard limit. When the two are already equal it does
 * nothing. A failing `getrlimit` or `setrlimit` comes back as an IoError built from errno.
 */
#include "main/descriptor_limit.hpp"

#include <sys/resource.h>

#include <cerrno>

namespace brenvo_agent {

std::expected<void, util::IoError> raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(util::IoError::from_errno(errno));
  if (limit.rlim_cur == limit.rlim_max) return {};
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(util::IoError::from_errno(errno));
  return {};
}

}  // namespace brenvo_agent
