#pragma once
// Bounds a text of any length (a script's error, a server's message) before it
// goes into a reply or a log line, saying how long it was.
#include <cstddef>
#include <string>
#include <string_view>

namespace brenvo_agent::util {

// Enough for any real error and its traceback; far below the 4 MiB message limit.
inline constexpr std::size_t kLongTextLimit = std::size_t{64} << 10;

// `text` as it is when it holds at most `limit` bytes; else its first `limit` bytes
// or fewer (never ending inside a UTF-8 sequence) and "... (cut, N bytes in all)".
std::string cut_text(std::string_view text, std::size_t limit = kLongTextLimit);

}  // namespace brenvo_agent::util
