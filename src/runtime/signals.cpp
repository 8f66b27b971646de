#include "runtime/signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "log/log.hpp"
#include "runtime/guard.hpp"

namespace brenvo_agent::runtime {
namespace {

constexpr std::string_view kLogTarget = "brenvo_agent::runtime";

// The signal handler only writes to a self-pipe; the handler thread does the work.
int g_pipe_write = -1;
std::mutex g_mutex;
std::function<void()> g_handler;
bool g_started = false;

void on_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] auto n = ::write(g_pipe_write, &byte, 1);
  errno = saved;
}

void handler_thread(int read_fd) {
  for (;;) {
    char byte;
    ssize_t n = ::read(read_fd, &byte, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    // A handler that fails (out of memory, say) is logged and the reader goes on:
    // with nobody reading, every later signal would be swallowed.
    const auto ran = catch_all([] {
      std::function<void()> handler;
      {
        std::lock_guard lock(g_mutex);
        handler = g_handler;
      }
      if (handler) handler();
    });
    if (!ran) (void)catch_all([&] { log::error(kLogTarget, "{}", ran.error().text("Termination handler failed")); });
  }
}

std::expected<void, std::string> failure(int code) {
  return std::unexpected("Ctrl-C error: " + std::string(std::strerror(code)));
}

// The reading thread starts before any handler is installed: a signal caught with
// nobody reading the pipe would be swallowed instead of ending the process.
std::expected<void, std::string> start_facility(ThreadFactory& threads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return failure(errno);
  auto reader = threads.start([read_fd = fds[0]](std::stop_token) { handler_thread(read_fd); });
  if (!reader) {
    ::close(fds[0]);
    ::close(fds[1]);
    return failure(reader.error().code);
  }
  reader->detach();
  g_pipe_write = fds[1];
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    if (::sigaction(sig, &action, nullptr) != 0) return failure(errno);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> set_termination_handler(std::function<void()> handler, ThreadFactory& threads) {
  std::lock_guard lock(g_mutex);
  if (!g_started) {
    if (auto started = start_facility(threads); !started) return started;
    g_started = true;
  }
  g_handler = std::move(handler);
  return {};
}

}  // namespace brenvo_agent::runtime
