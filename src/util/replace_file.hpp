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
#include <string_view>

#include "util/io_error.hpp"

namespace brenvo_agent::util {

// The name prefix of the temporary files, so an interrupted writer's leftovers
// can be told apart.
inline constexpr std::string_view kPartialFilePrefix = ".part-";
// The random letters (a-z, 0-9) after the prefix.
inline constexpr size_t kPartialSuffixLength = 12;

// Writes the new contents to `fd`.
using FillFile = std::function<std::expected<void, IoError>(int fd)>;

// Replaces `target` with what `fill` writes, as a file of exactly `mode`. On a
// failure before the rename the target is left as it was and the temporary file
// is removed; a failed sync of the folder after the rename is reported too (the
// new contents are then in place but may not survive a power cut).
std::expected<void, IoError> replace_file(const std::filesystem::path& target, const FillFile& fill, mode_t mode);

// Writes all of `bytes` to `fd`, going on after interruptions and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace brenvo_agent::util
