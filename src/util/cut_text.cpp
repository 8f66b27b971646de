/*
 * Cuts over-long text at a UTF-8 boundary and appends its full length in bytes.
 */
#include "util/cut_text.hpp"

#include <fmt/format.h>

#include "util/utf8.hpp"

namespace brenvo_agent::util {

std::string cut_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  auto kept = text.substr(0, limit);
  // Trimming the incomplete tail means the kept text never ends inside a UTF-8 sequence.
  kept.remove_suffix(incomplete_utf8_tail(kept));
  std::string out(kept);
  // The note comes on top of limit, so the result runs longer than limit.
  out += fmt::format("... (cut, {} bytes in all)", text.size());
  return out;
}

}  // namespace brenvo_agent::util
