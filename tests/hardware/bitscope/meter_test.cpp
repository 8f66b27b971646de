/*
 * Checks scale_meter case by case: the index picks a factor, and the raw 16-bit value is
 * multiplied by that factor and by 2^-16. So index 5 with 0x8000 gives 1 × 0.5 = 0.5, and raw 0
 * always gives 0.
 */
#include <gtest/gtest.h>

#include "hardware/bitscope/bitscope.hpp"

namespace brenvo_agent::hardware::bitscope {
namespace {

TEST(ScaleMeterTest, FactorOfTheIndexTimesRawTimesTwoToTheMinusSixteen) {
  const struct {
    std::uint8_t index;
    std::uint16_t raw;
    double expected;
  } cases[] = {
      {2, 0xffff, 45.0553125},
      {0, 0x1000, 0.256},
      {1, 0x8000, 2.048},
      {3, 0x0001, 4.096 / 65536},
      {4, 0xffff, 4.0959375},
      {5, 0x8000, 0.5},  // from 5 on the factor is 1
      {7, 0x8000, 0.5},
      {255, 0xffff, 0.9999847412109375},
      {2, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.index) << " " << c.raw);
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so expected values with long decimal
    // tails still match.
    EXPECT_DOUBLE_EQ(scale_meter(c.index, c.raw), c.expected);
  }
}

}  // namespace
}  // namespace brenvo_agent::hardware::bitscope
