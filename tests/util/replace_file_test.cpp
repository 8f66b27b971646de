#include "util/replace_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "support/read_file.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::util {
namespace {

namespace fs = std::filesystem;

// Modes in octal, as they are read.
std::string octal(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

std::string mode_of(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return octal(status.st_mode & 07777);
}

// Whatever mode the new file is to have, it has it before its first byte: a
// private file is never readable by others while its contents go in.
TEST(ReplaceFile, TheFinalModeIsSetBeforeTheFirstByte) {
  test_support::TempDir dir;
  const auto target = dir.path() / "f";
  for (const mode_t mode : {0600u, 0640u, 0755u, 0444u, 0u}) {
    std::string seen;
    const auto fill = [&](int fd) {
      struct stat status {};
      ::fstat(fd, &status);
      seen = octal(status.st_mode & 07777);
      return write_all(fd, "contents");
    };
    ASSERT_TRUE(replace_file(target, fill, mode).has_value()) << octal(mode);
    EXPECT_EQ(seen, octal(mode));
    EXPECT_EQ(mode_of(target), octal(mode));
    EXPECT_EQ(test_support::read_file(target), "contents");
  }
}

// The rename is only durable once the folder is synced: when that fails the
// caller hears of it, and the new file stays where the rename put it (the old
// one is gone by then, and removing the new one would leave nothing at the
// name); a failed sync of the file itself keeps the old one.
TEST(ReplaceFile, AFailedSyncIsReportedAndNeverLeavesTheNameEmpty) {
  struct Case {
    const char* failing;
    std::string left;
  };
  for (const auto& c : {Case{"folder", "new"}, Case{"file", "old"}}) {
    test_support::TempDir dir;
    const auto target = dir.path() / "f";
    std::ofstream(target) << "old";
    const auto failing = [](int) -> std::expected<void, IoError> { return std::unexpected(IoError::from_errno(EIO)); };
    Syncs syncs;
    (std::string(c.failing) == "folder" ? syncs.folder : syncs.file) = failing;
    auto replaced = replace_file(target, [](int fd) { return write_all(fd, "new"); }, 0600, syncs);
    ASSERT_FALSE(replaced.has_value()) << c.failing;
    EXPECT_EQ(replaced.error().code, EIO);
    ASSERT_TRUE(fs::exists(fs::symlink_status(target))) << c.failing;
    EXPECT_EQ(test_support::read_file(target), c.left) << c.failing;
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1) << c.failing;
  }
}

TEST(ReplaceFile, AFailedFillKeepsTheTargetAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const auto target = dir.path() / "f";
  std::ofstream(target) << "old";
  auto replaced = replace_file(
      target,
      [](int fd) -> std::expected<void, IoError> {
        (void)write_all(fd, "half");
        return std::unexpected(IoError::from_errno(ENOSPC));
      },
      0600);
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().code, ENOSPC);
  EXPECT_EQ(test_support::read_file(target), "old");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

}  // namespace
}  // namespace brenvo_agent::util
