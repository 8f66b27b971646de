/*
 * Tests read_script, which finds a script's file info by id and returns the file's bytes or an
 * error text. Each case is checked as a single string: the bytes after "bytes: " on success, or
 * the bare error.
 */
#include "controller/lambda/script_file.hpp"

#include <gtest/gtest.h>

#include "controller/lambda/lambda_files.hpp"

namespace brenvo_agent::controller::lambda {
namespace {

class ScriptFileTest : public testing::Test {
 protected:
  std::string read(const std::string& id, std::size_t limit = 1024) {
    auto script = read_script(*files.config_db, files.paths, id, limit);
    // The "bytes: " prefix keeps a script whose content matches an error message from passing as
    // that error.
    return script ? "bytes: " + *script : script.error();
  }

  test_support::LambdaFiles files;
};

TEST_F(ScriptFileTest, ReadsTheFileItsFileInfoNames) {
  // The explicit length 11 keeps the embedded NUL and 0xFF, so the check shows the bytes come back
  // unchanged.
  files.add_script("s1", std::string("return {}\0\xFF", 11));
  EXPECT_EQ(read("s1"), std::string("bytes: return {}\0\xFF", 18));
  files.add_script("empty", "");
  EXPECT_EQ(read("empty"), "bytes: ");
}

TEST_F(ScriptFileTest, RefusesWhatCannotBeRunSafely) {
  files.add_file_info("missing", 3);
  files.add_file_info("..", 3);
  files.write_file("short", "ab");
  files.add_file_info("short", 3);
  files.write_file("long", "abcd");
  files.add_file_info("long", 3);
  // One byte over read's default limit of 1024.
  files.add_script("huge", std::string(1025, 'x'));
  struct Case {
    const char* id;
    const char* error;
  } cases[] = {
      {"unknown", "K/V pair does not exist"},
      {"missing", "No such file or directory (os error 2)"},
      {"..", "Refused file id \"..\": it names a directory"},
      {"short", "Script file short holds 2 bytes, not the 3 of its file info"},
      {"long", "Script file long holds 4 bytes, not the 3 of its file info"},
      {"huge", "File too large (os error 27)"},
  };
  for (const auto& c : cases) EXPECT_EQ(read(c.id), c.error) << c.id;
}

}  // namespace
}  // namespace brenvo_agent::controller::lambda
