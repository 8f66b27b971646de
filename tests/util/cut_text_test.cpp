#include "util/cut_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace brenvo_agent::util {
namespace {

TEST(CutText, TextsUpToTheLimitStayWholeLongerOnesAreCutAndSaySo) {
  struct Case {
    std::string text;
    std::size_t limit;
    std::string cut;
  } cases[] = {
      {"", 4, ""},
      {"abcd", 4, "abcd"},
      {"abcde", 4, "abcd... (cut, 5 bytes in all)"},
      // "€" is three bytes; a cut through it keeps none of them.
      {"ab\xE2\x82\xAC", 3, "ab... (cut, 5 bytes in all)"},
      {"ab\xE2\x82\xAC", 4, "ab... (cut, 5 bytes in all)"},
      {"ab\xE2\x82\xACz", 5, "ab\xE2\x82\xAC... (cut, 6 bytes in all)"},
      // Not UTF-8: cut where the limit says.
      {"\x80\x80\x80\x80\x80\x80", 4, "\x80\x80\x80\x80... (cut, 6 bytes in all)"},
  };
  for (const auto& [text, limit, cut] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(cut_text(text, limit), cut);
  }
  EXPECT_EQ(cut_text(std::string(5 << 20, 'e')), std::string(64 << 10, 'e') + "... (cut, 5242880 bytes in all)");
}

}  // namespace
}  // namespace brenvo_agent::util
