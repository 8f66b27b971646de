#include "runtime/guard.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace brenvo_agent::runtime {
namespace {

constexpr std::string_view kTaskEnded = "Task ended by an unexpected error";

// The text is copied while memory may be short: without room for it the failure
// is still told, without its text.
Escaped escaped_with(const char* what) noexcept {
  try {
    return Escaped{what};
  } catch (...) {
    return Escaped{};
  }
}

}  // namespace

std::string Escaped::text(std::string_view lead) const {
  if (what.empty()) return std::string(lead);
  return fmt::format("{}: {}", lead, what);
}

std::expected<void, Escaped> catch_all(const std::function<void()>& work) noexcept {
  try {
    work();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(escaped_with(e.what()));
  } catch (...) {
    return std::unexpected(Escaped{});
  }
}

std::string task_ended_text(const Escaped& escaped) { return escaped.text(kTaskEnded); }

bool run_guarded(const std::function<void()>& work, const std::string& log_target) noexcept {
  const auto ran = catch_all(work);
  if (ran) return true;
  // Logging needs memory too; a line that cannot be written is given up.
  (void)catch_all([&] { log::error(log_target, "{}", task_ended_text(ran.error())); });
  return false;
}

}  // namespace brenvo_agent::runtime
