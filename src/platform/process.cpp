/*
 * Runs a child program with an exact argv and a merged environment, captures its standard output
 * and error, and collects its exit status. SpawnRunner::spawn first checks the input and builds
 * the environment and argument arrays. It then opens two close-on-exec pipes and has SpawnSetup
 * describe the child's descriptors and signals before posix_spawn or posix_spawnp starts it. The
 * parent closes its write ends, drain reads both pipes into one Sink each, and wait_for reaps the
 * child. The free helpers work on captured text; kept_output on a whole stream matches what a Sink
 * keeps while reading it.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "util/unique_fd.hpp"
#include "util/utf8.hpp"

extern char** environ;

namespace brenvo_agent::platform {
namespace {

struct Pipe {
  util::UniqueFd read;
  util::UniqueFd write;
};

// O_CLOEXEC keeps both ends out of any other exec; the child gets its ends only through the dup2
// actions, and a failed pipe2 leaves nothing open.
std::expected<Pipe, util::IoError> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(util::IoError::last());
  return Pipe{util::UniqueFd(fds[0]), util::UniqueFd(fds[1])};
}

// Owns the attribute objects of one spawn.
class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The agent ignores SIGPIPE and may block signals in its threads; the child
  // starts with the defaults, in the folder open at `dir_fd` when that is given.
  void set_defaults(int out_fd, int err_fd, int dir_fd) {
    ::posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions_, out_fd, 1);
    ::posix_spawn_file_actions_adddup2(&actions_, err_fd, 2);
    if (dir_fd >= 0) ::posix_spawn_file_actions_addfchdir_np(&actions_, dir_fd);
    // Nothing else of the agent's (database files and their locks, sockets)
    // reaches a child, which may outlive the agent.
    ::posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
    // The empty mask unblocks every signal in the child and the full set resets each one to its
    // default handling; the flags line makes both attributes take effect.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    ::posix_spawnattr_setsigdefault(&attr_, &all);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }
  const posix_spawnattr_t* attr() const { return &attr_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Keeps each inherited variable whose name no extra entry uses, in environ order, then appends
// every extra entry. For example, environ {A=1, PATH=/bin} with extra {PATH=/opt} gives {A=1,
// PATH=/opt}.
std::vector<std::string> child_environment(const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    const std::string_view text(*entry);
    bool replaced = false;
    for (const auto& e : extra) replaced = replaced || variable_name(e) == variable_name(text);
    if (!replaced) out.emplace_back(text);
  }
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

// The pointers point into `texts` and end in the nullptr exec-style arrays need, so `texts` must
// stay alive and unchanged until the spawn returns.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& t : texts) out.push_back(t.data());
  out.push_back(nullptr);
  return out;
}

// The program's file: argv[0] itself when it holds a "/", else the first
// executable match in `search_path`.
std::optional<std::string> find_program(const std::string& name, std::string_view search_path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  // The <= visits a trailing empty field, and an empty field means the current directory. For
  // example, "/bin::" with "ls" tries "/bin/ls", then "./ls" twice; an empty search path tries
  // "./ls".
  while (start <= search_path.size()) {
    const size_t end = std::min(search_path.find(':', start), search_path.size());
    std::string dir(search_path.substr(start, end - start));
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The first bytes of a stream, cut after the last line end in them.
std::string_view head_of(std::string_view first) {
  // For example, "ab\ncd" gives "ab\n". Without a line feed, the bytes util::incomplete_utf8_tail
  // counts at the end are dropped so no character is split.
  if (const auto end = first.rfind('\n'); end != std::string_view::npos) return first.substr(0, end + 1);
  return first.substr(0, first.size() - util::incomplete_utf8_tail(first));
}

// The last bytes of a stream, from after the first line end in them.
std::string_view tail_of(std::string_view last) {
  // The line feed must not be the last byte: "xy\nab" gives "ab", but "abc\n" would leave nothing,
  // so it falls through and keeps "abc\n" minus any leading continuation bytes.
  if (const auto end = last.find('\n'); end != std::string_view::npos && end + 1 < last.size()) {
    return last.substr(end + 1);
  }
  size_t start = 0;
  while (start < last.size() && continues_character(last[start])) ++start;
  return last.substr(start);
}

// The marker counts the bytes between the parts, e.g. total 200000 with a 65000-byte head and a
// 60000-byte tail gives 75000. A head not ending in a line feed gets one so the marker starts its
// own line.
std::string joined_edges(std::string_view head, size_t total, std::string_view tail) {
  std::string out(head);
  if (!out.empty() && !out.ends_with('\n')) out += '\n';
  out += "[" + std::to_string(total - head.size() - tail.size()) + " bytes of output left out]\n";
  out += tail;
  return out;
}

// What is kept of one stream while it is read: its first kOutputEdge bytes and,
// in a window, its last ones; the same as kept_output of the whole stream.
struct Sink {
  explicit Sink(std::string* into) : text(into) {}

  std::string* text;
  std::string head;
  std::string window;  // what came after the head; at least its last kOutputEdge bytes
  size_t total = 0;

  void append(const char* bytes, size_t n) {
    total += n;
    // to_head is 0 once the head is full. The window is cut to its last kOutputEdge bytes only
    // after passing twice that, so it always holds the stream's last kOutputEdge bytes past the
    // head and each erase is spread over many appends.
    const size_t to_head = std::min(n, kOutputEdge - head.size());
    head.append(bytes, to_head);
    window.append(bytes + to_head, n - to_head);
    if (window.size() > 2 * kOutputEdge) window.erase(0, window.size() - kOutputEdge);
  }
  void finish() {
    // Up to twice the edge the window was never cut (it held at most total minus kOutputEdge
    // bytes), so head plus window is the whole stream. Past that, the window's last kOutputEdge
    // bytes are cut the way output_edges cuts a whole text.
    if (total <= 2 * kOutputEdge) {
      *text = head + window;
      return;
    }
    const std::string_view last = std::string_view(window).substr(window.size() - kOutputEdge);
    *text = joined_edges(head_of(head), total, tail_of(last));
  }
};

// Reads both pipes until both are closed, so neither can fill up and stall the child.
void drain(int out_fd, int err_fd, ProcessOutput& output) {
  // A closed stream's entry gets fd -1, which poll ignores, so the other stream is still read.
  std::array<pollfd, 2> fds{pollfd{out_fd, POLLIN, 0}, pollfd{err_fd, POLLIN, 0}};
  std::array<Sink, 2> sinks{Sink{&output.out}, Sink{&output.err}};
  int open = 2;
  char buffer[16384];
  while (open > 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      // A hang-up also sets revents; the read then returns 0 and the stream counts as closed. A
      // read interrupted by a signal keeps it open.
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i].append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (auto& sink : sinks) sink.finish();
}

// A status that cannot be waited for is a failure, never an exit status of 0.
std::expected<void, util::IoError> wait_for(pid_t pid, ProcessOutput& output) {
  int status = 0;
  for (;;) {
    if (::waitpid(pid, &status, 0) >= 0) break;
    if (errno != EINTR) return std::unexpected(util::IoError::last());
  }
  // A normal exit sets exit_code; death by a signal sets signal and leaves exit_code empty, so
  // success() is false.
  if (WIFEXITED(status)) output.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) output.signal = WTERMSIG(status);
  return {};
}

bool holds_nul(const std::vector<std::string>& texts) {
  for (const auto& t : texts) {
    if (t.find('\0') != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::expected<ProcessOutput, util::IoError> SpawnRunner::run(const std::vector<std::string>& argv,
                                                            const std::vector<std::string>& extra_env) {
  return spawn(argv, extra_env, -1);
}

std::expected<ProcessOutput, util::IoError> SpawnRunner::run_in(int dir_fd, const std::vector<std::string>& argv,
                                                               const std::vector<std::string>& extra_env) {
  // -1 is spawn's mark for no directory, so a negative descriptor is refused here with EBADF.
  if (dir_fd < 0) return std::unexpected(util::IoError::from_errno(EBADF));
  return spawn(argv, extra_env, dir_fd);
}

std::expected<ProcessOutput, util::IoError> SpawnRunner::spawn(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& extra_env, int dir_fd) {
  if (argv.empty() || holds_nul(argv) || holds_nul(extra_env)) return std::unexpected(util::IoError::from_errno(EINVAL));
  auto extra = extra_env;
  if (search_path_) extra.push_back("PATH=" + *search_path_);
  auto env_texts = child_environment(extra);
  auto envp = pointers(env_texts);
  // The copy exists because pointers needs mutable char* into strings that live until posix_spawn
  // returns.
  auto argv_texts = argv;
  auto argvp = pointers(argv_texts);

  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  SpawnSetup setup;
  setup.set_defaults(out->write.get(), err->write.get(), dir_fd);

  pid_t pid = 0;
  int spawned = 0;
  if (search_path_) {
    auto program = find_program(argv[0], *search_path_);
    if (!program) return std::unexpected(util::IoError::from_errno(ENOENT));
    spawned = ::posix_spawn(&pid, program->c_str(), setup.actions(), setup.attr(), argvp.data(), envp.data());
  } else {
    spawned = ::posix_spawnp(&pid, argv[0].c_str(), setup.actions(), setup.attr(), argvp.data(), envp.data());
  }
  if (spawned != 0) return std::unexpected(util::IoError::from_errno(spawned));
  // While any write end stays open in the parent, read never returns 0 and drain would not end;
  // the child has its own copies as descriptors 1 and 2.
  out->write = util::UniqueFd();
  err->write = util::UniqueFd();

  ProcessOutput output;
  // Draining comes before waiting: a child blocked writing to a full pipe would never end while
  // the parent waited for it.
  drain(out->read.get(), err->read.get(), output);
  if (auto waited = wait_for(pid, output); !waited) return std::unexpected(waited.error());
  return output;
}

ProcessRunner& system_runner() {
  static SpawnRunner runner;
  return runner;
}

OutputEdges output_edges(std::string_view text) {
  if (text.size() <= 2 * kOutputEdge) return {text, 0, {}};
  const auto head = head_of(text.substr(0, kOutputEdge));
  const auto tail = tail_of(text.substr(text.size() - kOutputEdge));
  return {head, text.size() - head.size() - tail.size(), tail};
}

std::string kept_output(std::string_view text) {
  const auto edges = output_edges(text);
  if (edges.left_out == 0) return std::string(text);
  return joined_edges(edges.head, text.size(), edges.tail);
}

// For example, "a\r\nb\n" gives "a" and "b", "" gives no lines, and "\n" gives one empty line; a
// last "x\r" without a line feed keeps its "\r".
std::vector<std::string_view> output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

namespace {

// The length of the valid sequence at the start of `text`, 0 when it is invalid.
size_t valid_sequence_length(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char first = byte(0);
  if (first < 0x80) return 1;
  size_t length = 0;
  // low/high bound the second byte. E0 needs A0..BF and F0 needs 90..BF to exclude overlong forms,
  // ED allows 80..9F to exclude surrogates, and F4 allows 80..8F to stop at U+10FFFF. Lead bytes
  // 80..C1 and F5..FF fail.
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (first >= 0xC2 && first <= 0xDF) {
    length = 2;
  } else if (first >= 0xE0 && first <= 0xEF) {
    length = 3;
    if (first == 0xE0) low = 0xA0;
    if (first == 0xED) high = 0x9F;
  } else if (first >= 0xF0 && first <= 0xF4) {
    length = 4;
    if (first == 0xF0) low = 0x90;
    if (first == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < 2 || byte(1) < low || byte(1) > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (i >= text.size() || byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

}  // namespace

// Steps over one valid sequence at a time. For example, "ab\xFF" stops at index 2; a sequence cut
// off by the end of the text is invalid too.
std::optional<std::string> utf8_error(std::string_view text) {
  size_t index = 0;
  while (index < text.size()) {
    const size_t length = valid_sequence_length(text.substr(index));
    if (length == 0) return "invalid utf-8 sequence of 1 bytes from index " + std::to_string(index);
    index += length;
  }
  return std::nullopt;
}

}  // namespace brenvo_agent::platform
