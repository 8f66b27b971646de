#pragma once
// How the output of a tool the agent runs (tar, apt, apt-get, systemctl) goes to
// the log: line by line, each line unchanged, but only the first and the last
// 64 KiB of a stream, so a chatty tool cannot flood the log.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace brenvo_agent::controller {

inline constexpr size_t kLoggedOutputEdge = 64 * 1024;

// The logged parts of one stream: all of it when it holds at most twice the
// edge; otherwise its first and last kLoggedOutputEdge bytes at most, each cut
// at a line end where one falls within them (else where no UTF-8 character is
// split), and the number of bytes between them.
struct LoggedOutput {
  std::string_view head;
  size_t left_out = 0;
  std::string_view tail;
};
LoggedOutput logged_output(std::string_view text);

// Logs the lines of the logged parts of `text` at `level`, with one line
// "[N bytes of output left out]" between them when something was left out.
// Fails, logging nothing, with the decoding error when `text` is not UTF-8.
std::expected<void, std::string> log_child_output(std::string_view target, log::Level level, std::string_view text);

}  // namespace brenvo_agent::controller
