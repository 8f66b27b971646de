/*
 * Filters records by level and target, then hands each one to a test sink if one is installed, or
 * formats it and writes it to standard error. init sets the level and the line form, set_sink
 * swaps the output, and two mutexes keep the sink and the stderr writes consistent across threads.
 */
#include "log/log.hpp"

#include <unistd.h>

#include <atomic>
#include <ctime>
#include <mutex>

namespace brenvo_agent::log {
namespace {

constexpr std::string_view kRoot = "brenvo_agent";

// Levels start at 1, so 0 makes enabled() refuse every record until init runs.
std::atomic<int> g_max_level{0};  // 0: not initialised, nothing is written
std::atomic<bool> g_systemd{false};
std::mutex g_sink_mutex;
Sink g_sink;

std::string utc_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Held across every write(2) of one record: a pipe or socket takes a long line in
// several pieces, and another thread's record must not land between them.
std::mutex g_write_mutex;

// Retries on EINTR and advances past partial writes; any other error, or a zero-byte write, drops
// the rest of the line.
void write_all(const std::string& line) {
  std::lock_guard lock(g_write_mutex);
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, data, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

bool own_target(std::string_view target) { return target.starts_with(kRoot); }

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

void init(Level max_level, bool systemd) {
  g_systemd.store(systemd);
  g_max_level.store(static_cast<int>(max_level));
}

bool enabled(Level level) { return static_cast<int>(level) <= g_max_level.load(std::memory_order_relaxed); }

// Continuation lines get four spaces, so the message "a\nb" is written as "a\n    b"; {:<5} pads
// the level so that WARN and INFO line up with ERROR.
std::string usual_line(const Record& record, std::string_view utc_timestamp) {
  std::string message;
  message.reserve(record.message.size());
  for (char c : record.message) {
    message += c;
    if (c == '\n') message += "    ";
  }
  return fmt::format("[{} {:<5} {}] {}\n", utc_timestamp, level_name(record.level), record.target, message);
}

std::string systemd_line(const Record& record) {
  std::string target = record.target;
  constexpr std::string_view prefix = "brenvo_agent::";
  // Each search resumes at the erase point, so every occurrence is removed:
  // brenvo_agent::hardware::sixfab::command is shown as hardware::sixfab::command.
  for (auto pos = target.find(prefix); pos != std::string::npos; pos = target.find(prefix, pos)) {
    target.erase(pos, prefix.size());
  }
  return fmt::format("[{}] [{}] {}\n", level_name(record.level), target, record.message);
}

void write(Level level, std::string_view target, std::string message) {
  if (!enabled(level) || !own_target(target)) return;
  Record record{level, std::string(target), std::move(message)};
  {
    // The sink runs under g_sink_mutex, so a sink that logs through write would lock it a second
    // time and deadlock.
    std::lock_guard lock(g_sink_mutex);
    if (g_sink) {
      g_sink(record);
      return;
    }
  }
  // Formatting happens outside both mutexes; only the write itself is serialised.
  write_all(g_systemd.load() ? systemd_line(record) : usual_line(record, utc_now()));
}

Sink set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  std::swap(g_sink, sink);
  return sink;
}

}  // namespace brenvo_agent::log
