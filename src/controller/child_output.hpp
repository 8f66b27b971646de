#pragma once
// How the output of a tool the agent runs (tar, apt, apt-get, systemctl) goes to
// the log: line by line, each line unchanged. The runner keeps only the first
// and the last 64 KiB of a long stream (platform::kept_output), so a chatty tool
// cannot flood the log and its last words are always there.
#include <expected>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace brenvo_agent::controller {

// Logs the lines of `text` at `level`, the runner's "[N bytes of output left
// out]" line included. Fails, logging nothing, with the decoding error when
// `text` is not UTF-8.
std::expected<void, std::string> log_child_output(std::string_view target, log::Level level, std::string_view text);

}  // namespace brenvo_agent::controller
