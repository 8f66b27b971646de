#pragma once
// Replacing a file whole: the new contents go to a fresh hidden file beside the
// target, are synced to disk, get their mode, and are renamed over the target.
// A reader sees the old file or the new one, never part of one; whatever was at
// the target, a symbolic link included, is replaced and never written through.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "util/io_error.hpp"

namespace brenvo_agent::util {

// The name prefix of the temporary files, so an interrupted writer's leftovers
// can be told apart.
inline constexpr std::string_view kPartialFilePrefix = ".part-";

// Writes the new contents to `fd`.
using FillFile = std::function<std::expected<void, IoError>(int fd)>;

// Replaces `target` with what `fill` writes. With `mode` the new file gets
// exactly that mode (set before it appears at `target`); without it the default
// for new files. On failure the target is left as it was and the temporary file
// is removed.
std::expected<void, IoError> replace_file(const std::filesystem::path& target, const FillFile& fill,
                                          std::optional<mode_t> mode = std::nullopt);

// Writes all of `bytes` to `fd`, going on after interruptions and short writes.
std::expected<void, IoError> write_all(int fd, std::string_view bytes);

}  // namespace brenvo_agent::util
