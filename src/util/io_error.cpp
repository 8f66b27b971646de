/*
 * Builds IoError values from errno codes and renders them three ways: the system text with the
 * code, the errno name with the text, and a debug form with the message quoted.
 */
#include "util/io_error.hpp"

#include <cstring>
#include <fmt/format.h>

#include "util/debug_text.hpp"

namespace brenvo_agent::util {

IoError IoError::from_errno(int code) { return IoError{code, std::strerror(code)}; }

std::string IoError::text() const { return fmt::format("{} (os error {})", message, code); }

std::string IoError::symbolic_text() const {
  const char* name = ::strerrorname_np(code);
  // strerrorname_np gives null for a code it has no name for, so the number takes the name's
  // place.
  return fmt::format("{}: {}", name ? name : std::to_string(code), message);
}

std::string IoError::debug() const {
  return fmt::format("Os {{ code: {}, message: {} }}", code, quoted(message));
}

}  // namespace brenvo_agent::util
