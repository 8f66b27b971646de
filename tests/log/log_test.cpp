/*
 * Tests the logger's two line forms, its filter by level and target, whether large records from
 * several threads reach standard error whole, and whether a lazy value is rendered only for a line
 * that is kept. The filter and lazy tests read records through a capture set at Info. The output
 * test points standard error at a pipe and sorts the lines it reads back.
 */
#include "log/log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/log_capture.hpp"

using namespace brenvo_agent;
using log::Level;
using log::Record;

// The timestamp is passed in so the lines are fixed. The level is padded to five characters, and
// each later line of a message is indented four spaces.
TEST(LogLines, UsualForm) {
  const std::pair<Record, std::string> cases[] = {
      {{Level::Info, "brenvo_agent", "Brenvo Agent 1.5.4+8"}, "[2024-05-01T09:30:00Z INFO  brenvo_agent] Brenvo Agent 1.5.4+8\n"},
      {{Level::Warn, "brenvo_agent", "w"}, "[2024-05-01T09:30:00Z WARN  brenvo_agent] w\n"},
      {{Level::Error, "brenvo_agent::datadb", "e"}, "[2024-05-01T09:30:00Z ERROR brenvo_agent::datadb] e\n"},
      {{Level::Trace, "brenvo_agent", "a\nb"}, "[2024-05-01T09:30:00Z TRACE brenvo_agent] a\n    b\n"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(log::usual_line(record, "2024-05-01T09:30:00Z"), want);
}

// No timestamp. Each "brenvo_agent::" in the target is cut, so "brenvo_agent::a::brenvo_agent::b"
// shows as "a::b", while a bare "brenvo_agent" stays. Later message lines are not indented.
TEST(LogLines, SystemdForm) {
  const std::pair<Record, std::string> cases[] = {
      {{Level::Info, "brenvo_agent", "Brenvo Agent 1.5.4+8"}, "[INFO] [brenvo_agent] Brenvo Agent 1.5.4+8\n"},
      {{Level::Error, "brenvo_agent::controller::download::run_downloads", "x"}, "[ERROR] [controller::download::run_downloads] x\n"},
      {{Level::Debug, "brenvo_agent::a::brenvo_agent::b", "y"}, "[DEBUG] [a::b] y\n"},
      {{Level::Warn, "brenvo_agent", "a\nb"}, "[WARN] [brenvo_agent] a\nb\n"},
  };
  for (const auto& [record, want] : cases) EXPECT_EQ(log::systemd_line(record), want);
}

// Debug falls below Info, and a target outside brenvo_agent is dropped even at Error, while
// submodule targets pass.
TEST(LogFilter, LevelAndForeignTargets) {
  test_support::LogCapture capture(Level::Info);
  log::info("brenvo_agent", "kept {}", 1);
  log::debug("brenvo_agent", "dropped");
  log::error("grpc", "foreign records are never written");
  log::warn("brenvo_agent::configdb", "kept too");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].message, "kept 1");
  EXPECT_EQ(records[1].target, "brenvo_agent::configdb");
}

namespace {

// Points standard error at the write end of a fresh pipe for the life of the
// object; the read end stays open until `read_all` has reached the end.
class StderrPipe {
 public:
  // If pipe fails, both descriptors stay -1 and ok() is false. Closing fds[1] after dup2 leaves
  // standard error as the only write end.
  StderrPipe() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fds[1], STDERR_FILENO);
    ::close(fds[1]);
  }
  ~StderrPipe() {
    restore();
    if (read_end_ >= 0) ::close(read_end_);
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;

  bool ok() const { return read_end_ >= 0 && saved_ >= 0; }

  // Puts standard error back; the pipe's last write end closes with it.
  void restore() {
    // Repeat calls do nothing once saved_ is -1.
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }

  // Reads until every write end is closed.
  std::string read_all() {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(read_end_, buf, sizeof buf);
      // A read interrupted by a signal is retried; zero means every write end is closed.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
};

}  // namespace

// Records far above a pipe's atomic write size, from several threads at once,
// each reach the pipe whole: every line read back is exactly one record.
TEST(LogOutput, ConcurrentLargeRecordsStayWhole) {
  // Eight threads of 100 records each should give 800 lines of 30000 characters.
  constexpr int threads = 8;
  constexpr int records_per_thread = 100;
  constexpr std::size_t message_size = 30000;
  // The second argument picks the form that the expected lines below use, with no timestamp.
  log::init(Level::Info, true);
  StderrPipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::string output;
  // The reader starts before the writers and drains the pipe, which would otherwise fill and block
  // them.
  std::thread reader([&] { output = pipe.read_all(); });
  {
    // The jthreads join when this block ends, so every record is written before standard error is
    // restored.
    std::vector<std::jthread> writers;
    for (int t = 0; t < threads; ++t) {
      writers.emplace_back([t] {
        std::string message(message_size, static_cast<char>('a' + t));
        for (int i = 0; i < records_per_thread; ++i) log::info("brenvo_agent", "{}", message);
      });
    }
  }
  // Restoring closes the pipe's last write end, so read_all returns.
  pipe.restore();
  reader.join();

  std::set<std::string> expected;
  for (int t = 0; t < threads; ++t) {
    expected.insert("[INFO] [brenvo_agent] " + std::string(message_size, static_cast<char>('a' + t)));
  }
  std::istringstream lines(output);
  int whole = 0;
  int mixed = 0;
  // A line counts as whole if it equals one record and as mixed otherwise.
  for (std::string line; std::getline(lines, line);) (expected.contains(line) ? whole : mixed)++;
  EXPECT_EQ(mixed, 0);
  EXPECT_EQ(whole, threads * records_per_thread);
}

TEST(LogLazy, AValueIsRenderedOnlyForALineThatIsWritten) {
  test_support::LogCapture capture(Level::Info);
  int renders = 0;
  auto value = log::lazy([&renders] {
    ++renders;
    return std::string("rendered");
  });
  log::debug("brenvo_agent", "debug {}", value);
  log::trace("brenvo_agent", "trace {}", value);
  EXPECT_EQ(renders, 0);
  // The format spec applies to the rendered text: "rendered" is 8 characters, padded to 10.
  log::info("brenvo_agent", "info {:>10}|", value);
  EXPECT_EQ(renders, 1);
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "info   rendered|");
}
