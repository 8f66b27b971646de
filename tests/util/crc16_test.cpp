/*
 * Checks crc16_xmodem against fixed expected values, one parameterised test per case, including
 * the empty input and a string with an embedded NUL.
 */
#include "util/crc16.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvo_agent::util {
namespace {

struct Crc16Case {
  std::string name;
  std::string bytes;
  std::uint16_t crc;
};

class Crc16 : public testing::TestWithParam<Crc16Case> {};

TEST_P(Crc16, MatchesTheCatalogueValue) { EXPECT_EQ(crc16_xmodem(GetParam().bytes), GetParam().crc); }

// The name lambda makes each case's name its test name, as
// Xmodem/Crc16.MatchesTheCatalogueValue/Empty; the NUL case is built with an explicit length of 3,
// since the literal alone would stop at its NUL.
INSTANTIATE_TEST_SUITE_P(Xmodem, Crc16,
                         testing::Values(Crc16Case{"CheckValue", "123456789", 0x31C3}, Crc16Case{"Empty", "", 0},
                                         Crc16Case{"SingleA", "A", 0x58E5},
                                         Crc16Case{"HighBytesAndNul", std::string("\xFF\x00\x80", 3), 0x5EEB}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace brenvo_agent::util
