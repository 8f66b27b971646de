/*
 * Tests that remove_partial_leftovers deletes only regular files named like .part-abcdefghij01
 * whose modification time is before the cutoff, that it returns exactly the names it removed, and
 * that a missing folder yields nothing. A second test checks that a file written just after
 * file_stamp_now is never older than it.
 */
#include "util/partial_leftovers.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace brenvo_agent::util {
namespace {

namespace fs = std::filesystem;

// Sets access and modification time to `at`, split into whole seconds and nanoseconds;
// AT_SYMLINK_NOFOLLOW stamps the link itself rather than app.conf, which the loop only creates
// later.
void set_modified(const fs::path& path, std::chrono::system_clock::time_point at) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
  const timespec stamp{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {stamp, stamp};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(PartialLeftovers, OnlyOldRegularFilesWithTheWritersNamesGo) {
  test_support::TempDir dir;
  const auto cutoff = file_stamp_now();
  const auto before = cutoff - std::chrono::hours(1);
  struct Case {
    std::string name;
    char kind;  // 'f' file, 'd' folder, 'l' link
    bool old;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".part-abcdefghij01", 'f', true, true},    // what a writer cut short left
      {".part-abcdefghij02", 'f', false, false},  // a writer of this run may be filling it
      {".part-abcdefghij03", 'd', true, false},
      {".part-abcdefghij04", 'l', true, false},
      {".part-abc", 'f', true, false},              // not a name the writer gives
      {".part-ABCDEFGHIJ05", 'f', true, false},
      {".part-abcdefghij0123", 'f', true, false},
      {"x.part-abcdefghij06", 'f', true, false},
      {"app.conf", 'f', true, false},
  };
  for (const auto& c : cases) {
    const auto path = dir.path() / c.name;
    if (c.kind == 'f') std::ofstream(path) << "half";
    if (c.kind == 'd') fs::create_directory(path);
    if (c.kind == 'l') fs::create_symlink(dir.path() / "app.conf", path);
    // Young entries get cutoff plus one second rather than the cutoff itself, so they are plainly
    // after it.
    set_modified(path, c.old ? before : cutoff + std::chrono::seconds(1));
  }
  const auto removed = remove_partial_leftovers(dir.path(), cutoff);
  for (const auto& c : cases) {
    // symlink_status looks at the entry itself, so the link counts as present even if app.conf
    // were gone.
    EXPECT_EQ(!fs::exists(fs::symlink_status(dir.path() / c.name)), c.removed) << c.name;
    // Each removed name must appear exactly once in the returned list, and no kept name may
    // appear.
    EXPECT_EQ(std::ranges::count(removed, c.name), c.removed ? 1 : 0) << c.name;
  }
  EXPECT_TRUE(remove_partial_leftovers(dir.path() / "missing", cutoff).empty());
}

// What a writer creates after the instant is never older than it, however close.
TEST(PartialLeftovers, AFileWrittenAfterTheInstantIsNeverOlder) {
  test_support::TempDir dir;
  // Two hundred rounds give the new file many chances to land in the same clock tick as the
  // cutoff, where an older stamp would make it removable.
  for (int i = 0; i < 200; ++i) {
    const auto cutoff = file_stamp_now();
    std::ofstream(dir.path() / ".part-abcdefghijkl") << i;
    ASSERT_TRUE(remove_partial_leftovers(dir.path(), cutoff).empty()) << i;
  }
}

}  // namespace
}  // namespace brenvo_agent::util
