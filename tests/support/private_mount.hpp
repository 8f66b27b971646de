#pragma once
// Runs part of a test in a child process with a mount namespace of its own and a
// tmpfs mounted at a given folder: the host never sees the mount. Where that is
// not permitted (not root, no namespaces) the reason is given instead, for the
// test to skip with.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace brenvo_agent::test_support {

struct MountedRun {
  std::optional<std::string> skipped;  // why the child could not mount
  bool finished = false;               // the body returned
  std::string output;                  // what the body returned
};

namespace private_mount_detail {

inline void write_text(int fd, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

constexpr int kCannotMount = 77;

[[noreturn]] inline void child(int out, const std::filesystem::path& at, const std::function<std::string()>& body) {
  const auto refuse = [&](const char* step) {
    write_text(out, std::string(step) + ": " + std::strerror(errno));
    ::_exit(kCannotMount);
  };
  if (::geteuid() != 0) {
    write_text(out, "mounting needs root");
    ::_exit(kCannotMount);
  }
  if (::unshare(CLONE_NEWNS) != 0) refuse("a private mount namespace");
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) refuse("making mounts private");
  if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=16m") != 0) refuse("mounting a tmpfs");
  try {
    write_text(out, body());
  } catch (...) {
    ::_exit(1);
  }
  ::_exit(0);
}

}  // namespace private_mount_detail

// Runs `body` in a forked child once a tmpfs is mounted at `at` (an existing
// folder) there, and gives what it returned.
inline MountedRun with_tmpfs_at(const std::filesystem::path& at, const std::function<std::string()>& body) {
  MountedRun run;
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) return run;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe[0]);
    private_mount_detail::child(pipe[1], at, body);
  }
  ::close(pipe[1]);
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    run.output.append(buffer, static_cast<size_t>(n));
  }
  ::close(pipe[0]);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return run;
  if (WIFEXITED(status) && WEXITSTATUS(status) == private_mount_detail::kCannotMount) {
    run.skipped = "no private mount of a tmpfs here (" + run.output + ")";
  } else {
    run.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return run;
}

}  // namespace brenvo_agent::test_support
