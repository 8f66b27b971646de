/*
 * Logs a child process's output one line at a time at the given level and target, after rejecting
 * text that platform::utf8_error flags.
 */
#include "controller/child_output.hpp"

#include "platform/process.hpp"

namespace brenvo_agent::controller {

std::expected<void, std::string> log_child_output(std::string_view target, log::Level level, std::string_view text) {
  if (text.empty()) return {};
  if (auto bad = platform::utf8_error(text)) return std::unexpected(*bad);
  for (auto line : platform::output_lines(text)) log::log(level, target, "{}", line);
  return {};
}

}  // namespace brenvo_agent::controller
