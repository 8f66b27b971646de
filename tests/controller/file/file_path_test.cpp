/*
 * Checks that file_path joins a file id onto the download directory only when the id is one plain
 * name. Every other id is refused with a message that quotes the id and gives one reason.
 */
#include "controller/file/file_path.hpp"

#include <gtest/gtest.h>

using namespace brenvo_agent;

TEST(FilePath, PlainIdsJoinTheDownloadDirectory) {
  platform::Paths paths;
  paths.download_dir = "/tmp/downloads";
  // A dot inside the name, as in unit.service, does not make it a directory name or a hidden name,
  // so the id is accepted.
  EXPECT_EQ(controller::file::file_path(paths, "c5d549vqrh9ga1fc4ddg").value(), "/tmp/downloads/c5d549vqrh9ga1fc4ddg");
  EXPECT_EQ(controller::file::file_path(paths, "unit.service").value(), "/tmp/downloads/unit.service");
  // The refusal cases below use a default Paths, so any id accepted by mistake would resolve under
  // this directory.
  EXPECT_EQ(platform::Paths{}.download_dir, "/var/lib/brenvo/files");
}

TEST(FilePath, IdsThatAreNotOnePlainNameAreRefused) {
  // Some ids fit several reasons, and the expected texts pin which one is reported: "../../etc/x"
  // is refused for its "/" although it starts with ".", and ".." is refused as a directory. The
  // raw strings hold a literal backslash, so control characters must appear escaped in the
  // message.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"(Refused file id "": it is empty)"},
      {".", R"(Refused file id ".": it names a directory)"},
      {"..", R"(Refused file id "..": it names a directory)"},
      {"../../etc/x", R"(Refused file id "../../etc/x": it holds a "/")"},
      {"/etc/passwd", R"(Refused file id "/etc/passwd": it holds a "/")"},
      {std::string("a\0b", 3), R"(Refused file id "a\0b": it holds a control character)"},
      {"a\nb", R"(Refused file id "a\nb": it holds a control character)"},
      {"-rf", R"(Refused file id "-rf": it starts with "-")"},
      {".part-1x2", R"(Refused file id ".part-1x2": it starts with ".")"},
  };
  for (const auto& [id, text] : cases) {
    auto path = controller::file::file_path(platform::Paths{}, id);
    // ASSERT ends the test here when an id is wrongly accepted, so error() is never read from a
    // value.
    ASSERT_FALSE(path) << id;
    EXPECT_EQ(path.error(), text);
  }
}
