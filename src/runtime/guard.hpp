#pragma once
// The one place where the agent catches what escapes a piece of its work: every
// thread start, each pass, job, Lua thread and tunnel cycle goes through it, so
// that no exception reaches std::terminate.
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace brenvo_agent::runtime {

// What escaped a piece of work.
struct Escaped {
  std::string what;  // the exception's text; empty for one that is no std::exception
  // "<lead>: <what>", or `lead` alone without a text.
  std::string text(std::string_view lead) const;
};

// Runs `work`, catching every exception it throws.
std::expected<void, Escaped> catch_all(const std::function<void()>& work) noexcept;

// The line and error text of a task ended so: "Task ended by an unexpected error: ...".
std::string task_ended_text(const Escaped& escaped);

// Runs `work`; an exception escaping it is logged at error with target
// `log_target` (the task_ended_text) and goes no further. False when one did.
bool run_guarded(const std::function<void()>& work, const std::string& log_target) noexcept;

}  // namespace brenvo_agent::runtime
