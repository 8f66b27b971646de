#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "main/agent.hpp"
#include "main/app_opts.hpp"
#include "main/library_logs.hpp"
#include "main/runtime_check.hpp"
#include "platform/agent_env.hpp"

namespace {

// glibc gives threads malloc arenas of their own, up to eight per core, and each
// arena keeps the peak of what its threads once held. The agent runs dozens of
// mostly idle threads; two arenas are enough for its allocation rate and keep the
// resident set from growing with the thread count.
constexpr int kMallocArenas = 2;

[[noreturn]] void finish(int status, const std::string& text) {
  if (!text.empty()) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  ::mallopt(M_ARENA_MAX, kMallocArenas);  // before any thread starts
  // The modes of what the agent makes (store folders, bundle folders, unpacked
  // trees) are its own, whatever umask it was started with; the unit sets none.
  ::umask(022);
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
