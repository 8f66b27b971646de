#pragma once
// Runs a real child process with its standard output and error captured.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace brenvo_agent::test_support {

// How often `part` stands in `text` (overlaps counted).
std::size_t occurrences(const std::string& text, const std::string& part);

struct ProcessResult {
  int exit_status = -1;  // when it exited
  int term_signal = 0;   // when a signal ended it
  std::string out;
  std::string err;
};

class Process {
 public:
  // `env` entries replace or add variables; a nullopt value removes one.
  Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits until standard error contains `text`; false when it did not within `timeout`.
  // Waits until `text` stands in the error output at least `count` times.
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout, std::size_t count = 1);
  void signal(int sig);
  // Waits for the end (killing the child after `timeout`) and returns what it wrote.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  std::string stderr_so_far();
  int pid() const { return pid_; }

 private:
  void read_until_closed(int out_fd, int err_fd);
  int pid_ = -1;
  std::mutex mutex_;
  std::condition_variable changed_;
  ProcessResult result_;  // its texts grow under mutex_ until both pipes are closed
  bool closed_ = false;
  bool done_ = false;
  std::thread reader_;
};

// Runs to completion.
ProcessResult run_process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace brenvo_agent::test_support
