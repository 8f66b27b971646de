#pragma once
// The process-wide logger. Only records whose target starts with "brenvo_agent" are
// ever written; each record goes to standard error whole (one write in the common
// case, never split by another thread's record). Records written before `init`
// are dropped.
#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>

namespace brenvo_agent::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

std::string_view level_name(Level level);  // "ERROR", "WARN", ...

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Installs the logger: records at `max_level` and more severe are written, in the
// systemd form when `systemd` is true.
void init(Level max_level, bool systemd);

bool enabled(Level level);
void write(Level level, std::string_view target, std::string message);

// The two line forms, each ending in a line feed.
std::string usual_line(const Record& record, std::string_view utc_timestamp);
std::string systemd_line(const Record& record);

// Replaces the output (standard error) with `sink` for tests; returns the previous one.
using Sink = std::function<void(const Record&)>;
Sink set_sink(Sink sink);

// A value whose text is made only when a record that holds it is written: the
// debug form of a large message costs nothing while its level is off.
// `render` is called at most once per record and gives the text.
template <typename Render>
struct Lazy {
  Render render;
};
template <typename Render>
Lazy<Render> lazy(Render render) {
  return Lazy<Render>{std::move(render)};
}

template <typename... Args>
void log(Level level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(level)) write(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Error, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Warn, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Info, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Debug, target, f, std::forward<Args>(a)...); }
template <typename... Args>
void trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) { log(Level::Trace, target, f, std::forward<Args>(a)...); }

}  // namespace brenvo_agent::log

template <typename Render>
struct fmt::formatter<brenvo_agent::log::Lazy<Render>> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const brenvo_agent::log::Lazy<Render>& value, FormatContext& context) const {
    const std::string text = value.render();
    return fmt::formatter<std::string_view>::format(text, context);
  }
};
