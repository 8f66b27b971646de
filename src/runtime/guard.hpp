#pragma once
// The one place where the agent catches what escapes a piece of its work: every
// thread start, each pass, job, Lua thread and tunnel cycle goes through it, so
// that no exception reaches std::terminate. Nothing is allocated on the way in:
// the work is called as given (no std::function is built) and the log target is a
// view, so a machine out of memory is met inside the guard.
#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace brenvo_agent::runtime {

// What escaped a piece of work.
struct Escaped {
  std::string what;  // the exception's text; empty for one that is no std::exception
  // "<lead>: <what>", or `lead` alone without a text.
  std::string text(std::string_view lead) const;
};

// What escaped as a std::exception; its text is left out when there is no room to
// copy it.
Escaped escaped_with(const char* what) noexcept;

// Runs `work`, catching every exception it throws.
template <typename Work>
std::expected<void, Escaped> catch_all(Work&& work) noexcept {
  try {
    std::forward<Work>(work)();
    return {};
  } catch (const std::exception& e) {
    return std::unexpected(escaped_with(e.what()));
  } catch (...) {
    return std::unexpected(Escaped{});
  }
}

// The line and error text of a task ended so: "Task ended by an unexpected error: ...".
std::string task_ended_text(const Escaped& escaped);

// Logs what escaped a task at error with target `log_target` (the task_ended_text);
// a line that cannot be written for want of memory is given up.
void log_task_ended(const Escaped& escaped, std::string_view log_target) noexcept;

// Runs `work`; an exception escaping it is logged at error with target
// `log_target` (the task_ended_text) and goes no further. False when one did.
template <typename Work>
bool run_guarded(Work&& work, std::string_view log_target) noexcept {
  const auto ran = catch_all(std::forward<Work>(work));
  if (ran) return true;
  log_task_ended(ran.error(), log_target);
  return false;
}

}  // namespace brenvo_agent::runtime
