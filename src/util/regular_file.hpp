#pragma once
// Opening a file to read it, where what stands at its name may be swapped by
// someone else: the open never waits (a FIFO or a device opened for reading
// may wait for ever) and gives only a regular file.
#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "util/io_error.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::util {

// Opens `name` in the folder open at `folder` for reading, without following a
// link, when it still is the regular file `decided` describes (the same device
// and inode): a decision made on its status then holds for what is read. Fails
// with EINVAL when something else than a regular file stands there, and with
// ENOENT when another file does.
std::expected<UniqueFd, IoError> open_regular_at(int folder, const std::string& name, const struct stat& decided);

// Opens `path` for reading, following links, when it is a regular file; fails
// with EINVAL when it is something else.
std::expected<UniqueFd, IoError> open_regular(const std::filesystem::path& path);

}  // namespace brenvo_agent::util
