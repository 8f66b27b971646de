#include "controller/bundle/already_there.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "util/unique_fd.hpp"

namespace brenvo_agent::controller::bundle {
namespace {

namespace fs = std::filesystem;

// Far beyond what comparing a few bytes takes.
constexpr auto kDeadline = std::chrono::seconds(10);

struct stat status_of(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status;
}

// A file with `text`, mode 0644 and the times of `like` (when given).
void write_file(const fs::path& path, const std::string& text, const fs::path& like = {}) {
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, fs::perms(0644));
  if (like.empty()) return;
  const auto times = status_of(like);
  const timespec stamps[2] = {times.st_atim, times.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), stamps, 0), 0);
}

// A local user who owns a folder of an unpacked tree may swap a placed file
// after its status was read and before it is opened to compare its bytes. The
// comparison never waits (a FIFO there held every later pass), and it judges
// only the file the status came from: one swapped in with the same bytes but
// another mode is not taken for the placed file.
TEST(AlreadyThere, JudgesOnlyTheFileItsStatusWasReadFrom) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& placed)> swap;
    bool there;
  };
  const std::vector<Case> cases = {
      {"left alone", [](const fs::path&) {}, true},
      {"a FIFO",
       [](const fs::path& placed) {
         const auto fifo = placed.string() + ".fifo";
         ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
         fs::rename(fifo, placed);
       },
       false},
      {"the same bytes with another mode",
       [](const fs::path& placed) {
         const auto other = placed.string() + ".other";
         write_file(other, "same", placed);
         fs::permissions(other, fs::perms(04755));
         fs::rename(other, placed);
       },
       false},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "stage");
    fs::create_directories(dir.path() / "dest");
    const auto staged = dir.path() / "stage/f";
    const auto placed = dir.path() / "dest/f";
    write_file(staged, "same");
    write_file(placed, "same", staged);
    const auto staged_status = status_of(staged);
    const auto placed_status = status_of(placed);  // what the decision rests on
    c.swap(placed);
    util::UniqueFd from(::open((dir.path() / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    util::UniqueFd to(::open((dir.path() / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    auto judged = std::async(std::launch::async,
                             [&] { return already_there(from.get(), to.get(), "f", staged_status, placed_status); });
    if (judged.wait_for(kDeadline) == std::future_status::timeout) {
      // A writer come and gone ends the wait, so the test ends.
      util::UniqueFd(::open(placed.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
      judged.wait();
      ADD_FAILURE() << c.name << ": the comparison waited on what stands at the name";
      continue;
    }
    EXPECT_EQ(judged.get(), c.there) << c.name;
  }
}

// A FIFO or a device node is in place when its type, mode, owner and (for a
// device) numbers are the staged one's; its times and its contents (a FIFO's
// are whatever passes through it) do not count. Owners and devices need root.
TEST(AlreadyThere, AFifoOrADeviceNodeIsInPlaceWhenTypeModeOwnerAndNumbersMatch) {
  const auto fifo = [](mode_t mode) {
    return [mode](const fs::path& at) { return ::mkfifo(at.c_str(), mode) == 0 && ::chmod(at.c_str(), mode) == 0; };
  };
  const auto device = [](mode_t type, unsigned major, unsigned minor) {
    return [=](const fs::path& at) {
      return ::mknod(at.c_str(), type | 0600, makedev(major, minor)) == 0 && ::chmod(at.c_str(), 0600) == 0;
    };
  };
  const auto owned = [](std::function<bool(const fs::path&)> make, uid_t uid) {
    return [=](const fs::path& at) { return make(at) && ::lchown(at.c_str(), uid, uid) == 0; };
  };
  struct Case {
    std::string name;
    std::function<bool(const fs::path&)> staged;
    std::function<bool(const fs::path&)> existing;
    bool there;
  };
  const std::vector<Case> cases = {
      {"the same FIFO", fifo(0640), fifo(0640), true},
      {"a FIFO of another mode", fifo(0640), fifo(0600), false},
      {"a FIFO of another owner", fifo(0640), owned(fifo(0640), 1000), false},
      {"the same character device", device(S_IFCHR, 1, 3), device(S_IFCHR, 1, 3), true},
      {"a character device of other numbers", device(S_IFCHR, 1, 3), device(S_IFCHR, 1, 5), false},
      {"a block device of the same numbers", device(S_IFCHR, 7, 0), device(S_IFBLK, 7, 0), false},
      {"the same block device", device(S_IFBLK, 7, 0), device(S_IFBLK, 7, 0), true},
      {"a FIFO for a character device", device(S_IFCHR, 1, 3), fifo(0600), false},
  };
  std::vector<std::string> not_made;
  for (const auto& c : cases) {
    test_support::TempDir dir;
    fs::create_directories(dir.path() / "stage");
    fs::create_directories(dir.path() / "dest");
    if (!c.staged(dir.path() / "stage/f") || !c.existing(dir.path() / "dest/f")) {
      not_made.push_back(c.name + " (" + std::strerror(errno) + ")");
      continue;
    }
    util::UniqueFd from(::open((dir.path() / "stage").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    util::UniqueFd to(::open((dir.path() / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(already_there(from.get(), to.get(), "f", status_of(dir.path() / "stage/f"), status_of(dir.path() / "dest/f")),
              c.there)
        << c.name;
  }
  if (!not_made.empty()) GTEST_SKIP() << "not permitted here: " << ::testing::PrintToString(not_made);
}

}  // namespace
}  // namespace brenvo_agent::controller::bundle
