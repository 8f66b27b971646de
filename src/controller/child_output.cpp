#include "controller/child_output.hpp"

#include "platform/process.hpp"
#include "util/utf8.hpp"

namespace brenvo_agent::controller {
namespace {

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::string_view head_of(std::string_view text) {
  auto head = text.substr(0, kLoggedOutputEdge);
  if (const auto end = head.rfind('\n'); end != std::string_view::npos) return head.substr(0, end + 1);
  return head.substr(0, head.size() - util::incomplete_utf8_tail(head));
}

std::string_view tail_of(std::string_view text) {
  auto tail = text.substr(text.size() - kLoggedOutputEdge);
  if (const auto end = tail.find('\n'); end != std::string_view::npos && end + 1 < tail.size()) {
    return tail.substr(end + 1);
  }
  size_t start = 0;
  while (start < tail.size() && continues_character(tail[start])) ++start;
  return tail.substr(start);
}

void log_lines(std::string_view target, log::Level level, std::string_view text) {
  for (auto line : platform::output_lines(text)) log::log(level, target, "{}", line);
}

}  // namespace

LoggedOutput logged_output(std::string_view text) {
  if (text.size() <= 2 * kLoggedOutputEdge) return {text, 0, {}};
  const auto head = head_of(text);
  const auto tail = tail_of(text);
  return {head, text.size() - head.size() - tail.size(), tail};
}

std::expected<void, std::string> log_child_output(std::string_view target, log::Level level, std::string_view text) {
  if (text.empty()) return {};
  if (auto bad = platform::utf8_error(text)) return std::unexpected(*bad);
  const auto logged = logged_output(text);
  log_lines(target, level, logged.head);
  if (logged.left_out == 0) return {};
  log::log(level, target, "[{} bytes of output left out]", logged.left_out);
  log_lines(target, level, logged.tail);
  return {};
}

}  // namespace brenvo_agent::controller
