#pragma once
// Whether a program that a test starts can run on this machine at all. An arm64
// build's test binaries run under qemu, but the arm64 programs they start (the
// agent, helper children) run only once qemu is registered with binfmt_misc, as
// dev/test-arm64.sh does.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/process.hpp"

namespace brenvo_agent::test_support {

// Why `program` cannot be started here, or nothing when it can. It is started
// once with "--version", which the agent answers and helper children refuse at
// once. A program the kernel cannot execute shows either as a failed spawn or,
// under qemu (whose spawn cannot report the failed exec), as exit status 127.
inline std::optional<std::string> cannot_run(const std::string& program) {
  const std::string advice = "; for an arm64 build, register qemu-aarch64 with binfmt_misc (dev/test-arm64.sh does)";
  try {
    Process probe({program, "--version"});
    if (probe.wait(std::chrono::seconds(30)).exit_status != 127) return std::nullopt;
    return program + " cannot be executed on this machine (exit status 127)" + advice;
  } catch (const std::runtime_error& e) {
    if (std::string(e.what()).find(std::strerror(ENOEXEC)) == std::string::npos) throw;
    return program + " cannot be executed on this machine (" + e.what() + ")" + advice;
  }
}

}  // namespace brenvo_agent::test_support

// Skips the current test where `program` cannot be started.
#define BRENVO_SKIP_UNLESS_RUNNABLE(program)                                                     \
  do {                                                                                           \
    if (auto why = ::brenvo_agent::test_support::cannot_run(program)) GTEST_SKIP() << *why;     \
  } while (false)
