/*
 * Compares the embedded fixture script with its source file, read in binary mode, byte for byte.
 * Any truncation or translation during embedding fails the test.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string_view>

namespace brenvo_agent::hardware::fixture {
extern const std::string_view embed_fixture_script;
}

namespace {

TEST(EmbeddedScript, HoldsExactlyTheBytesOfItsFile) {
  std::ifstream file(BRENVO_SOURCE_DIR "/tests/hardware/embed_fixture.lua", std::ios::binary);
  ASSERT_TRUE(file);
  std::stringstream bytes;
  bytes << file.rdbuf();
  const std::string expected = bytes.str();
  // string_view equality compares the full length, so a NUL in the middle cannot cut the
  // comparison short.
  ASSERT_NE(expected.find('\0'), std::string::npos);  // the fixture is as hostile as intended
  EXPECT_EQ(brenvo_agent::hardware::fixture::embed_fixture_script, expected);
}

}  // namespace
