/*
 * Runs systemctl through the ProcessRunner and logs each run: the joined arguments, standard
 * output at debug, standard error at error, then one summary line. The summary tells success, the
 * exit code, or the signal that ended the process. A child that fails still returns its output,
 * and only a start failure or a logging failure becomes an error string. succeeded folds both
 * layers into one bool.
 */
#include "controller/systemd/systemctl.hpp"

#include "controller/child_output.hpp"
#include "log/log.hpp"

namespace brenvo_agent::controller::systemd {
namespace {

constexpr const char* kTarget = "brenvo_agent::controller::systemd";

std::expected<platform::ProcessOutput, std::string> run(platform::ProcessRunner& runner,
                                                        const std::vector<std::string>& arguments) {
  std::string shown;
  // Joins with single spaces: {"start", "web"} gives "start web".
  for (const auto& a : arguments) shown += (shown.empty() ? "" : " ") + a;
  log::debug(kTarget, "Performing systemctl {}", shown);
  std::vector<std::string> argv{"systemctl"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto ran = runner.run(argv);
  // An error here means the process could not be run at all.
  if (!ran) return std::unexpected(ran.error().text());
  if (auto logged = log_child_output(kTarget, log::Level::Debug, ran->out); !logged) return std::unexpected(logged.error());
  if (auto logged = log_child_output(kTarget, log::Level::Error, ran->err); !logged) return std::unexpected(logged.error());
  if (ran->success()) {
    log::info(kTarget, "Performed systemctl {}", shown);
  } else if (ran->exit_code) {
    log::error(kTarget, "Failed performing systemctl {} (exit code {})", shown, *ran->exit_code);
  } else {
    log::error(kTarget, "Failed performing systemctl {} (ended by signal {})", shown, ran->signal);
  }
  // The output is returned even after a failure, so callers can decide what a failed step means.
  return std::move(*ran);
}

}  // namespace

std::expected<platform::ProcessOutput, std::string> systemctl(platform::ProcessRunner& runner, const std::string& argument) {
  return run(runner, {argument});
}

std::expected<platform::ProcessOutput, std::string> systemctl_unit(platform::ProcessRunner& runner,
                                                                   const std::string& verb, const std::string& unit) {
  return run(runner, {verb, unit});
}

bool succeeded(const std::expected<platform::ProcessOutput, std::string>& outcome) {
  return outcome && outcome->success();
}

}  // namespace brenvo_agent::controller::systemd
