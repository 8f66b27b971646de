#pragma once
// Reading and taking apart the small text files of /proc and /sys: one open, the
// reads to the end and one close into a buffer that the calling thread reuses, and
// number parsing that refuses anything but the whole field.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::controller::metrics {

// Replaces `buffer` with the whole content of `path`; false when it cannot be read.
bool read_kernel_file(const std::string& path, std::string& buffer);
// As above for `name` in the open directory `dir_fd`: several files of one sysfs
// directory are read without walking (and resolving the links of) its path each time.
bool read_kernel_file_at(int dir_fd, const char* name, std::string& buffer);

// A buffer of the calling thread, reused from one collection to the next. Only
// one reader at a time may use it: take it, read, parse, and let it go.
std::string& thread_buffer();

// The next field separated by blanks (spaces or tabs), removed from `rest`;
// empty when none is left.
std::string_view next_field(std::string_view& rest);
// The next line without its line feed, removed from `rest`.
std::string_view next_line(std::string_view& rest);
std::string_view trim(std::string_view text);

std::optional<std::uint64_t> parse_u64(std::string_view text);
std::optional<float> parse_f32(std::string_view text);

}  // namespace brenvo_agent::controller::metrics
