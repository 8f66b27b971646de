#pragma once
// Strict UTF-8 checking (no overlong forms, no surrogates, nothing above U+10FFFF)
// with the position and length of the first bad sequence, so a script or a decode
// error can say where a text went wrong.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brenvo_agent::util {

struct Utf8Error {
  std::size_t valid_up_to = 0;
  // Length of the bad sequence; none when the text ends inside a sequence.
  std::optional<std::size_t> error_len;

  // "invalid utf-8 sequence of N bytes from index I" or
  // "incomplete utf-8 byte sequence from index I".
  std::string text() const;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);

// Each bad sequence becomes one U+FFFD, so a text can always be placed in an
// outgoing message.
std::string to_valid_utf8(std::string_view bytes);

// The number of bytes at the end of `text` that begin a UTF-8 character the text
// does not hold whole (0 when it ends on a character's end): what to drop so that
// a text cut at a byte count does not end inside a character.
std::size_t incomplete_utf8_tail(std::string_view text);

}  // namespace brenvo_agent::util
