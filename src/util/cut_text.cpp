#include "util/cut_text.hpp"

#include <fmt/format.h>

namespace brenvo_agent::util {
namespace {

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Where a cut at `limit` ends, moved back to the start of a sequence cut through.
// A sequence is at most 4 bytes long, so at most 3 bytes are given up.
std::size_t cut_point(std::string_view text, std::size_t limit) {
  std::size_t end = limit;
  while (end > 0 && limit - end < 3 && is_continuation(text[end])) --end;
  return is_continuation(text[end]) ? limit : end;
}

}  // namespace

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, cut_point(text, limit)));
  out += fmt::format("... (cut, {} bytes in all)", text.size());
  return out;
}

}  // namespace brenvo_agent::util
