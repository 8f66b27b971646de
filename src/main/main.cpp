#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <system_error>
#include <thread>

#include "main/agent.hpp"
#include "main/app_opts.hpp"
#include "main/library_logs.hpp"

namespace {

// Tasks are threads, so "building the runtime" means being able to start one.
std::string build_runtime_error() {
  try {
    std::thread([] {}).join();
    return {};
  } catch (const std::system_error& e) {
    return e.what();
  }
}

[[noreturn]] void finish(int status, const std::string& text) {
  if (!text.empty()) {
    [[maybe_unused]] auto n = ::write(STDERR_FILENO, text.data(), text.size());
  }
  ::_exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  if (auto error = build_runtime_error(); !error.empty()) {
    finish(101, "Failed building the Runtime: " + error + "\n");
  }
  // A closed connection must end a write with an error, never the process.
  ::signal(SIGPIPE, SIG_IGN);
  brenvo_agent::silence_library_logs();
  const auto opts = brenvo_agent::AppOpts::parse(argc, argv);
  auto result = brenvo_agent::run_agent(opts);
  if (!result) finish(1, "Error: " + result.error() + "\n");
  finish(0, {});
}
