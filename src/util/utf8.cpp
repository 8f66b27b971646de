/*
 * Validates UTF-8 strictly, and repairs or trims text with it. check_utf8 skips eight ASCII bytes
 * at a time, and otherwise check_sequence checks each sequence: it takes the length from
 * sequence_width and the allowed second-byte ranges from second_byte_ok. to_valid_utf8 runs
 * check_utf8 again on what remains after each error. incomplete_utf8_tail reads lead bytes
 * loosely, without those range checks.
 */
#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace brenvo_agent::util {
namespace {

bool is_continuation(std::uint8_t byte) { return (byte & 0xC0) == 0x80; }

// Whether the second byte of a sequence led by `first` is allowed: this is where
// overlong forms, surrogates and values above U+10FFFF are refused.
bool second_byte_ok(std::uint8_t first, std::uint8_t second) {
  if (first == 0xE0) return second >= 0xA0 && second <= 0xBF;
  if (first == 0xED) return second >= 0x80 && second <= 0x9F;
  if (first == 0xF0) return second >= 0x90 && second <= 0xBF;
  if (first == 0xF4) return second >= 0x80 && second <= 0x8F;
  return is_continuation(second);
}

std::size_t sequence_width(std::uint8_t first) {
  if (first < 0x80) return 1;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and above lie past U+10FFFF, so they
  // get width 0, as a lone continuation byte does: a one-byte error.
  if (first >= 0xC2 && first <= 0xDF) return 2;
  if (first >= 0xE0 && first <= 0xEF) return 3;
  if (first >= 0xF0 && first <= 0xF4) return 4;
  return 0;
}

// The error of the sequence starting at `at`, or none when it is complete and valid.
std::optional<Utf8Error> check_sequence(std::string_view bytes, std::size_t at) {
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  const std::size_t width = sequence_width(byte(at));
  if (width == 1) return std::nullopt;
  if (width == 0) return Utf8Error{at, 1};
  for (std::size_t k = 1; k < width; ++k) {
    if (at + k >= bytes.size()) return Utf8Error{at, std::nullopt};
    const bool ok = k == 1 ? second_byte_ok(byte(at), byte(at + 1)) : is_continuation(byte(at + k));
    // The length is k, the bytes before the bad one: for E2 41 it is 1, so a repair resumes at 41
    // and keeps it.
    if (!ok) return Utf8Error{at, k};
  }
  return std::nullopt;
}

}  // namespace

std::string Utf8Error::text() const {
  if (!error_len) return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
  return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " + std::to_string(valid_up_to);
}

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    std::uint64_t word = 0;
    // Only a full eight-byte window takes the fast path; memcpy reads it whatever its alignment.
    if (at + sizeof word <= bytes.size()) {
      std::memcpy(&word, bytes.data() + at, sizeof word);
      if ((word & 0x8080808080808080ULL) == 0) {  // eight ASCII bytes
        at += sizeof word;
        continue;
      }
    }
    if (auto error = check_sequence(bytes, at)) return error;
    at += sequence_width(static_cast<std::uint8_t>(bytes[at]));
  }
  return std::nullopt;
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  while (!bytes.empty()) {
    auto error = check_utf8(bytes);
    if (!error) {
      out += bytes;
      break;
    }
    out += bytes.substr(0, error->valid_up_to);
    out += "\xEF\xBF\xBD";
    // An incomplete end has no length, so value_or drops all that is left and the loop ends after
    // one U+FFFD.
    bytes.remove_prefix(error->valid_up_to + error->error_len.value_or(bytes.size() - error->valid_up_to));
  }
  return out;
}

std::size_t incomplete_utf8_tail(std::string_view text) {
  const std::size_t stop = text.size() > 4 ? text.size() - 4 : 0;
  for (std::size_t i = text.size(); i > stop; --i) {
    const auto byte = static_cast<unsigned char>(text[i - 1]);
    if ((byte & 0xC0) == 0x80) continue;
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    // For a text ending F0 9F 98, the lead F0 stands three bytes from the end and wants 4, so 3 is
    // returned; an ASCII or whole last character gives 0.
    return i - 1 + length > text.size() ? text.size() - (i - 1) : 0;
  }
  return 0;
}

}  // namespace brenvo_agent::util
