#include "controller/bundle/already_there.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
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

}  // namespace
}  // namespace brenvo_agent::controller::bundle
