#pragma once
// Child processes: a program found on the search path, an exact argv (no shell),
// standard input from /dev/null, standard output and standard error captured
// up to a bound, no other descriptor of the agent, and the exit status.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/io_error.hpp"

namespace brenvo_agent::platform {

// What is kept of a child's output stream (and so logged): all of it up to
// twice this many bytes; past that its first and its last this many bytes at
// most, where a tool says what it set out to do and where it says what went
// wrong (apt writes its errors last), and a count of the bytes in between.
inline constexpr size_t kOutputEdge = 64 * 1024;

// The kept parts of one stream: all of it when it holds at most twice the edge;
// otherwise its first and last kOutputEdge bytes at most, each cut at a line end
// where one falls within them (else where no UTF-8 character is split), and the
// number of bytes between them.
struct OutputEdges {
  std::string_view head;
  size_t left_out = 0;
  std::string_view tail;
};
OutputEdges output_edges(std::string_view text);

// A stream as the runner keeps it: the whole text, or its edges with a line
// "[N bytes of output left out]" between them.
std::string kept_output(std::string_view text);

struct ProcessOutput {
  std::optional<int> exit_code;  // absent when a signal ended the process
  int signal = 0;
  // Each as kept_output keeps the stream (read to its end whatever its length).
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs argv[0] with `argv` and the agent's environment plus `extra_env`
  // ("NAME=value" entries that replace a variable of the same name), and waits
  // for it to end. Fails when it cannot be started, when an argument holds a
  // NUL byte (it would be cut short), or when its end cannot be waited for.
  virtual std::expected<ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                         const std::vector<std::string>& extra_env = {}) = 0;
  // The same with the child's working directory the folder open at `dir_fd`
  // (it changes into that descriptor before the program starts), so a path
  // swapped after the folder was opened and checked is never followed.
  virtual std::expected<ProcessOutput, util::IoError> run_in(int dir_fd, const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& extra_env = {}) = 0;
};

// posix_spawnp with the default signal mask and dispositions in the child.
// `search_path`, when given, replaces PATH for finding the program and in the
// child's environment.
class SpawnRunner : public ProcessRunner {
 public:
  explicit SpawnRunner(std::optional<std::string> search_path = std::nullopt) : search_path_(std::move(search_path)) {}
  std::expected<ProcessOutput, util::IoError> run(const std::vector<std::string>& argv,
                                                 const std::vector<std::string>& extra_env = {}) override;
  std::expected<ProcessOutput, util::IoError> run_in(int dir_fd, const std::vector<std::string>& argv,
                                                    const std::vector<std::string>& extra_env = {}) override;

 private:
  std::expected<ProcessOutput, util::IoError> spawn(const std::vector<std::string>& argv,
                                                   const std::vector<std::string>& extra_env, int dir_fd);
  std::optional<std::string> search_path_;
};

ProcessRunner& system_runner();

// The lines of a child's output without their endings (LF or CRLF); a last line
// without a line feed counts.
std::vector<std::string_view> output_lines(std::string_view text);

// The first invalid UTF-8 sequence, in the words of a failed decoding:
// "invalid utf-8 sequence of 1 bytes from index 3"; none for valid text.
std::optional<std::string> utf8_error(std::string_view text);

}  // namespace brenvo_agent::platform
