#pragma once
// Replacing a file whole: the new contents go to a fresh hidden file beside the
// target, private from its creation and given its final mode before the first
// byte, are synced to disk, and are renamed over the target; the folder is then
// synced so the rename itself survives a power cut. A reader sees the old file
// or the new one, never part of one; whatever was at the target, a symbolic link
// included, is replaced and never written through.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "util/io_error.hpp"

namespace brenvo_agent::util {

// The name prefix of the temporary files, so an interrupted writer's leftovers
// can be told apart (see private_name.hpp).
inline constexpr std::string_view kPartialFilePrefix = ".part-";

// Writes the new contents to `fd`.
using FillFile = std::function<std::expected<void, IoError>(int fd)>;

// Puts what was written to the file or folder open at `fd` on disk.
using SyncFd = std::function<std::expected<void, IoError>(int fd)>;

// fsync(2).
std::expected<void, IoError> sync_fd(int fd);

// syncfs(2): everything written to the file system that holds what is open at `fd`.
std::expected<void, IoError> sync_file_system(int fd);

// How written files and the folders that hold them reach the disk; tests give
// failing ones.
struct Syncs {
  SyncFd file = sync_fd;    // a file's contents, before it is renamed into place
  SyncFd folder = sync_fd;  // a folder's entries, after a rename in it
  SyncFd file_system = sync_file_system;  // instead of many of the above at once
};

// Replaces `target` with what `fill` writes, as a file of exactly `mode`. On a
// failure before the rename the target is left as it was and the temporary file
// is removed; when the folder cannot be synced after the rename, the failure is
// reported and the new file stays at the name (the old one went with the
// rename): the caller must not take it as placed, and replaces it again.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, const FillFile& fill, mode_t mode,
                                          const Syncs& syncs = {});

// The same for the file `name` in the folder open at `folder`.
std::expected<void, IoError> replace_file_at(int folder, const std::string& name, const FillFile& fill, mode_t mode,
                                             const Syncs& syncs = {});

// Writes all of `bytes` to `fd`, going on after interruptions and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace brenvo_agent::util
