#include <signal.h>
#include <unistd.h>

#include <string>

#include "main/agent.hpp"
#include "main/app_opts.hpp"
#include "main/library_logs.hpp"
#include "main/runtime_check.hpp"
#include "platform/agent_env.hpp"

namespace {

[[noreturn]] void finish(int status, const std::string& text) {
  if (!text.empty()) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  const auto env = brenvo_agent::platform::AgentEnv::production();
  if (auto failure = brenvo_agent::check_runtime(*env.threads)) finish(101, *failure);
  // A closed connection must end a write with an error, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  brenvo_agent::silence_library_logs();
  const auto opts = brenvo_agent::AppOpts::parse(argc, argv);
  auto result = brenvo_agent::run_agent(opts, env);
  if (!result) finish(1, "Error: " + result.error() + "\n");
  finish(0, {});
}
