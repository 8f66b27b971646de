#pragma once
// Writing out what other processes (tar) put on a file system, so it survives a
// power cut before the agent takes it as done.
#include <expected>
#include <functional>

#include "util/io_error.hpp"

namespace brenvo_agent::platform {

// Syncs the whole file system that holds the file or folder open at `fd`.
using SyncFileSystem = std::function<std::expected<void, util::IoError>(int fd)>;

// syncfs(2).
std::expected<void, util::IoError> sync_file_system(int fd);

}  // namespace brenvo_agent::platform
