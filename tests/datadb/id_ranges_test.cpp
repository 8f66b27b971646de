/*
 * Checks that id_ranges_text sorts the ids, drops duplicates and joins each run of consecutive ids
 * as first:last, with single ids and runs separated by commas.
 */
#include "datadb/id_ranges.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

using brenvo_agent::datadb::id_ranges_text;

TEST(IdRangesText, MergesSortedRuns) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  const std::pair<std::vector<std::uint64_t>, std::string> cases[] = {
      {{}, ""},
      {{5}, "5"},
      {{1, 2, 3, 7}, "1:3,7"},
      {{7, 3, 1, 2}, "1:3,7"},
      {{2, 2, 3, 3}, "2:3"},
      {{4, 2, 6}, "2,4,6"},
      {{3, 1, 2, 5, 4}, "1:5"},
      {{0, max, max - 1}, "0," + std::to_string(max - 1) + ":" + std::to_string(max)},
  };
  for (const auto& [ids, text] : cases) EXPECT_EQ(id_ranges_text(ids), text);
}
