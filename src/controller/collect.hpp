#pragma once
// Small collecting steps over the agent's lists and maps.
#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "runtime/task.hpp"

namespace brenvo_agent::controller {

// Dotted decimal: 192.168.1.10
std::string ipv4_text(const std::array<uint8_t, 4>& address);
// RFC 5952 text, with "::a.b.c.d" and "::ffff:a.b.c.d" for the embedded IPv4
// forms (which inet_ntop writes differently for "::a.b.c.d" with a zero fifth group).
std::string ipv6_text(const std::array<uint8_t, 16>& address);

// The keys of the entries whose task has finished, in the map's order.
std::vector<std::string> collect_finished_task_keys(const std::map<std::string, runtime::TaskHandle>& tasks);

// The pieces between the "=" characters of a line, empty pieces included.
std::vector<std::string> split_line_pieces(const std::string& line);

}  // namespace brenvo_agent::controller
