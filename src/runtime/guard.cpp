#include "runtime/guard.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace brenvo_agent::runtime {
namespace {

constexpr std::string_view kTaskEnded = "Task ended by an unexpected error";

}  // namespace

// The text is copied while memory may be short: without room for it the failure
// is still told, without its text.
Escaped escaped_with(const char* what) noexcept {
  try {
    return Escaped{what};
  } catch (...) {
    return Escaped{};
  }
}

std::string Escaped::text(std::string_view lead) const {
  if (what.empty()) return std::string(lead);
  return fmt::format("{}: {}", lead, what);
}

std::string task_ended_text(const Escaped& escaped) { return escaped.text(kTaskEnded); }

void log_task_ended(const Escaped& escaped, std::string_view log_target) noexcept {
  (void)catch_all([&] { log::error(log_target, "{}", task_ended_text(escaped)); });
}

}  // namespace brenvo_agent::runtime
