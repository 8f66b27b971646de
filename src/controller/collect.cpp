/*
 * Turns address bytes into text, lists finished tasks by key and splits lines at "=". For IPv6,
 * the sixteen bytes become eight big-endian groups. The all-zero prefixes take fixed forms, and
 * any other address has its longest zero run written as "::".
 */
#include "controller/collect.hpp"

#include <fmt/format.h>

namespace brenvo_agent::controller {
namespace {

// Pairs the bytes high then low: bytes 0x20 and 0x01 give the group 0x2001.
std::array<uint16_t, 8> groups_of(const std::array<uint8_t, 16>& a) {
  std::array<uint16_t, 8> groups{};
  for (size_t i = 0; i < 8; ++i) groups[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  return groups;
}

// Uses only the last four bytes, for the IPv4 forms embedded in an IPv6 address.
std::string dotted_tail(const std::array<uint8_t, 16>& a) {
  return fmt::format("{}.{}.{}.{}", a[12], a[13], a[14], a[15]);
}

// The first longest run of at least two zero groups, as [start, start + length).
std::pair<int, int> longest_zero_run(const std::array<uint16_t, 8>& groups) {
  // A start of -1 means no run, and no index matches it. A length of 1 keeps a lone zero group
  // from being compressed, and the strict > below keeps the earlier of two equal runs.
  int best_start = -1, best_length = 1;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) ++j;
    if (j - i > best_length) {
      best_start = i;
      best_length = j - i;
    }
    i = j;
  }
  return {best_start, best_length};
}

}  // namespace

std::string ipv4_text(const std::array<uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

std::string ipv6_text(const std::array<uint8_t, 16>& address) {
  const auto groups = groups_of(address);
  const bool first_five_zero = groups[0] == 0 && groups[1] == 0 && groups[2] == 0 && groups[3] == 0 && groups[4] == 0;
  if (first_five_zero && groups[5] == 0 && groups[6] == 0) {
    if (groups[7] == 0) return "::";
    if (groups[7] == 1) return "::1";
  }
  if (first_five_zero && groups[5] == 0) return "::" + dotted_tail(address);
  if (first_five_zero && groups[5] == 0xffff) return "::ffff:" + dotted_tail(address);
  const auto [run_start, run_length] = longest_zero_run(groups);
  std::string text;
  for (int i = 0; i < 8; ++i) {
    if (i == run_start) {
      text += "::";
      // Skips the rest of the run. For groups 1,0,0,2,0,0,0,3 the run is (4,3), and the text is
      // "1:0:0:2::3".
      i += run_length - 1;
      continue;
    }
    if (!text.empty() && !text.ends_with(':')) text += ':';
    fmt::format_to(std::back_inserter(text), "{:x}", groups[i]);
  }
  return text;
}

std::vector<std::string> collect_finished_task_keys(const std::map<std::string, runtime::TaskHandle>& tasks) {
  std::vector<std::string> keys;
  for (const auto& [key, handle] : tasks) {
    if (handle.is_finished()) keys.push_back(key);
  }
  return keys;
}

std::vector<std::string> split_line_pieces(const std::string& line) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t eq = line.find('='); eq != std::string::npos; eq = line.find('=', start)) {
    pieces.push_back(line.substr(start, eq - start));
    start = eq + 1;
  }
  // The piece after the last "=" is always added, so an empty line gives one empty piece and
  // "a==b" gives "a", "" and "b".
  pieces.push_back(line.substr(start));
  return pieces;
}

}  // namespace brenvo_agent::controller
