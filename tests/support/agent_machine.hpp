#pragma once
// Runs the real agent binary as on a machine of its own: in private mount and PID
// namespaces, with temporary directories bound over /etc/brenvo, /var/lib/brenvo
// and /lib/systemd/system, a private /dev (null, zero, urandom, tty, the host's
// pseudo-terminals, and the nodes the test adds) and a PATH the test chooses. Where one of them does not
// exist on the host it is made inside the namespace only, on an overlay whose
// upper layer lives on a tmpfs, so the host is never touched. Needs root and
// namespaces; tests skip themselves with AgentMachine::unavailable() otherwise.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_dir.hpp"

namespace brenvo_agent::test_support {

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// The agent inside the namespaces. Signals go to the agent itself, not to the
// namespace's init.
class NamespacedAgent {
 public:
  explicit NamespacedAgent(std::vector<std::string> argv, EnvChanges env);
  bool wait_for_stderr(const std::string& text, std::chrono::milliseconds timeout, std::size_t count = 1) {
    return process_.wait_for_stderr(text, timeout, count);
  }
  std::string stderr_so_far() { return process_.stderr_so_far(); }
  // False when the agent could not be found within a minute.
  bool signal(int sig);
  // The agent's process id as the host sees it; none when it could not be found
  // within a minute.
  std::optional<int> pid();
  // The agent's child processes, one a line: "<pid> <state> <command line>". A
  // child with the agent's own command line has not reached its program yet;
  // under qemu's emulated spawn one that stays so never will.
  std::string children();
  // As Process::wait; an agent ended by a signal shows as term_signal.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));

 private:
  Process process_;
};

class AgentMachine {
 public:
  AgentMachine();

  // Why the agent cannot be run in namespaces here, or nothing when it can.
  static std::optional<std::string> unavailable();

  // Host-side directories that the agent sees at its fixed paths.
  std::filesystem::path etc_brenvo() const { return root_.path() / "etc-brenvo"; }
  std::filesystem::path var_lib_brenvo() const { return root_.path() / "var-lib-brenvo"; }
  std::filesystem::path unit_dir() const { return root_.path() / "units"; }
  // First on the agent's PATH: stub commands go here.
  std::filesystem::path bin() const { return root_.path() / "bin"; }

  // Writes /etc/brenvo/<name> as the agent sees it.
  void write_settings(const std::string& name, const std::string& text) const;
  // Makes `host_node` (a device, a pty slave, even a regular file) appear as
  // /dev/<name> to the agent. Only plain names: no "/".
  void add_device(const std::string& name, const std::filesystem::path& host_node);
  // An executable shell script on the agent's PATH.
  void add_stub(const std::string& name, const std::string& script) const;
  void set_path(std::string path) { path_ = std::move(path); }

  // Starts the agent binary with `args`; `env` changes the agent's environment.
  std::unique_ptr<NamespacedAgent> start(const std::vector<std::string>& args, const EnvChanges& env = {}) const;
  // As start, with another build of the agent (a benchmark's baseline).
  std::unique_ptr<NamespacedAgent> start_binary(const std::filesystem::path& binary,
                                                const std::vector<std::string>& args,
                                                const EnvChanges& env = {}) const;
  ProcessResult run(const std::vector<std::string>& args, const EnvChanges& env = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Runs any command on the machine in the agent's place (to look at the machine).
  ProcessResult run_command(const std::vector<std::string>& command) const;

 private:
  std::vector<std::string> launcher_argv(const std::vector<std::string>& command) const;

  TempDir root_;
  std::string path_;
  std::map<std::string, std::filesystem::path> devices_;
};

}  // namespace brenvo_agent::test_support

// Skips the current test where the agent cannot be run in namespaces.
#define BRENVO_SKIP_WITHOUT_NAMESPACES()                                                 \
  do {                                                                                   \
    if (auto why = ::brenvo_agent::test_support::AgentMachine::unavailable()) GTEST_SKIP() << *why; \
  } while (false)
