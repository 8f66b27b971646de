/*
 * Starts a child with posix_spawnp, with its standard output and error on two pipes, and a reader
 * thread that drains both into result_ under mutex_, waking changed_ after each chunk and setting
 * closed_ once both pipes have ended. wait_for_stderr and stderr_so_far read the growing error
 * text under that same lock. wait waits for closed_, kills the child on timeout, reaps it, joins
 * the reader, records the exit status or signal and sets done_, so later calls just return the
 * stored result. The destructor kills and reaps any child that wait has not yet handled.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace brenvo_agent::test_support {
namespace {

// Starts from this process's own environ and applies the changes: a value replaces or adds,
// nullopt erases, and entries without '=' are dropped. The map orders the names, so PATH=/x and
// HOME=/h come out as HOME=/h, then PATH=/x.
std::vector<std::string> merged_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// The pointers point into `strings` and are null-terminated, as spawn calls expect; they stay
// valid only while `strings` is neither destroyed nor resized.
std::vector<char*> c_strings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Process::Process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env) {
  int out[2], err[2];
  // Both pipes are close-on-exec; dup2 clears that flag on 1 and 2, so the child keeps only those
  // copies, and the reader sees end of file once they close.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // The child starts with no signal blocked and every signal at its default action, whatever the
  // test process masks or ignores, so a signal() from the test takes effect.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  auto envs = merged_environment(env);
  auto c_argv = c_strings(argv);
  auto c_env = c_strings(envs);
  int rc = posix_spawnp(&pid_, c_argv[0], &actions, &attr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  ::close(err[1]);
  // The write ends are already closed at this point; on failure the read ends go too, so nothing
  // stays open.
  if (rc != 0) {
    ::close(out[0]);
    ::close(err[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  // The reader starts only after a successful spawn. This process has closed its write ends, so
  // end of file comes once the child and anything that inherited the pipes close them.
  reader_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { read_until_closed(out_fd, err_fd); });
}

// A child not yet waited for is killed and then reaped, with up to five seconds for its pipes to
// close. The joinable check covers a reader that wait already joined.
Process::~Process() {
  if (!done_) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(5));
  }
  if (reader_.joinable()) reader_.join();
}

// Drains both pipes until the child and everything sharing them closed them, so a
// chatty child never blocks on a full pipe while the test waits for something else.
void Process::read_until_closed(int out_fd, int err_fd) {
  // POLLHUP and POLLERR count as ready, so a closed pipe is read and gives 0. That end is then
  // closed and set to -1, which poll skips. The loop ends when both are -1.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // Any other poll failure ends the reading; closed_ is still set below, so waiters are
    // released.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mutex_);
      if (n > 0) {
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
      }
      // A waiter in wait_for_stderr rechecks its text after every chunk or closed pipe.
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  // The search restarts one past each match, so overlaps count: "aa" in "aaa" is found at 0 and 1,
  // giving 2.
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
  return n;
}

// closed_ also ends the wait, and the second check then decides. Text that never comes gives false
// as soon as the child's pipes close, not at the timeout, as with "three" in the test.
bool Process::wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout, std::size_t count) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return occurrences(result_.err, text) >= count || closed_; }) &&
         occurrences(result_.err, text) >= count;
}

std::string Process::stderr_so_far() {
  std::lock_guard lock(mutex_);
  return result_.err;
}

void Process::signal(int sig) { ::kill(pid_, sig); }

// The timeout covers the pipes closing, not the exit itself; on expiry the child is killed, and
// waitpid then blocks until it is gone.
ProcessResult Process::wait(std::chrono::milliseconds timeout) {
  if (done_) return result_;
  {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, timeout, [&] { return closed_; })) ::kill(pid_, SIGKILL);
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  if (reader_.joinable()) reader_.join();
  std::lock_guard lock(mutex_);
  // exit_status stays -1 and term_signal stays 0 unless the status shows the matching ending.
  if (WIFEXITED(status)) result_.exit_status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result_.term_signal = WTERMSIG(status);
  done_ = true;
  return result_;
}

// wait sets done_, so the destructor of `p` neither kills nor waits again.
ProcessResult run_process(std::vector<std::string> argv, std::map<std::string, std::optional<std::string>> env,
                          std::chrono::milliseconds timeout) {
  Process p(std::move(argv), std::move(env));
  return p.wait(timeout);
}

}  // namespace brenvo_agent::test_support
