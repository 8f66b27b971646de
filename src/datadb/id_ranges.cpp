/*
 * Builds the trace text of queue ids by sorting a copy, dropping repeats and writing each run of
 * consecutive ids once.
 */
#include "datadb/id_ranges.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

namespace brenvo_agent::datadb {
namespace {

void append_range(std::string& out, std::uint64_t first, std::uint64_t last) {
  if (!out.empty()) out.push_back(',');
  if (first == last) {
    out += fmt::format("{}", first);
  } else {
    out += fmt::format("{}:{}", first, last);
  }
}

}  // namespace

std::string id_ranges_text(std::span<const std::uint64_t> ids) {
  std::vector<std::uint64_t> sorted(ids.begin(), ids.end());
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::string out;
  std::size_t start = 0;
  // Runs one past the end so the last run is written. For {1,2,3,7} a run closes at 7 (not 3+1),
  // giving "1:3", then at the end, giving "7".
  for (std::size_t i = 1; i <= sorted.size(); ++i) {
    if (i == sorted.size() || sorted[i] != sorted[i - 1] + 1) {
      if (!sorted.empty()) append_range(out, sorted[start], sorted[i - 1]);
      start = i;
    }
  }
  return out;
}

}  // namespace brenvo_agent::datadb
