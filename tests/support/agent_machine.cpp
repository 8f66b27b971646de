/*
 * Runs a command, normally the agent, inside new mount and PID namespaces created by `unshare`. A
 * shell script runs there as init: it mounts a scratch tmpfs, overlays any missing fixed directory
 * so it can be created there, binds the test's host directories over fixed paths, empties the
 * systemd and D-Bus runtime directories and builds a private /dev. It then runs the command as its
 * child and exits with that command's status. AgentMachine owns the host-side directories, the
 * PATH and the device list, and turns them into the unshare argument list. NamespacedAgent finds
 * the agent's host pid through the /proc children files and turns a shell's 128+N status back into
 * signal N.
 */
#include "support/agent_machine.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/read_file.hpp"
#include "support/runnable.hpp"

namespace brenvo_agent::test_support {
namespace {

// Runs as the namespace's init (PID 1), which the kernel shields from signals it
// has no handler for; the agent therefore runs as its child, and the shell passes
// its status on (128 + N when signal N ended it).
constexpr const char* kScript = R"sh(
set -e
scratch=$1 etc=$2 varlib=$3 units=$4 agent_path=$5 devices=$6
shift 6
mount -t tmpfs brenvo-test "$scratch"
cover() {
  target=$1
  if [ ! -d "$target" ]; then
    base=$(dirname "$target")
    while [ ! -d "$base" ]; do base=$(dirname "$base"); done
    layer="$scratch/layer$(echo "$base" | tr / _)"
    mkdir -p "$layer/upper" "$layer/work"
    mount -t overlay brenvo-test -o "lowerdir=$base,upperdir=$layer/upper,workdir=$layer/work" "$base"
    mkdir -p "$target"
  fi
  mount --bind "$2" "$target"
}
cover /etc/brenvo "$etc"
cover /var/lib/brenvo "$varlib"
cover /lib/systemd/system "$units"
# The agent asks systemd (reboot, services) over these sockets; empty ones keep
# every request inside the namespace.
for run_dir in /run/systemd /run/dbus; do
  if [ -d "$run_dir" ]; then mount -t tmpfs brenvo-test "$run_dir"; fi
done
# A /dev of its own: the few host nodes any process needs, the host's pseudo-
# terminals (so a test's pty can stand in for a serial line), and the nodes the
# test names, each bound from its host path.
dev=$scratch/dev
mkdir "$dev"
mount -t tmpfs -o mode=755 brenvo-dev "$dev"
for node in null zero urandom tty ptmx; do
  touch "$dev/$node"
  mount --bind "/dev/$node" "$dev/$node"
done
mkdir "$dev/pts"
mount --bind /dev/pts "$dev/pts"
ln -s /proc/self/fd "$dev/fd"
while [ "$devices" -gt 0 ]; do
  touch "$dev/$1"
  mount --bind "$2" "$dev/$1"
  shift 2
  devices=$((devices - 1))
done
mount --move "$dev" /dev
set +e
PATH=$agent_path "$@" &
wait $!
exit $?
)sh";

// Reads the children file of the main thread only, since children started by other threads are
// listed under their own task. Returns the first pid listed, or nothing when the file is missing
// or empty.
std::optional<int> first_child(int pid) {
  std::ifstream children("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  int child = 0;
  if (children >> child) return child;
  return std::nullopt;
}

}  // namespace

NamespacedAgent::NamespacedAgent(std::vector<std::string> argv, EnvChanges env)
    : process_(std::move(argv), std::move(env)) {}

// The chain runs from unshare (process_) to the shell it forked, which is init inside the
// namespace, and then to that shell's first child. Nothing is cached: each call searches again,
// polling up to 2400 times at 25 ms, which is 60 seconds.
std::optional<int> NamespacedAgent::pid() {
  for (int i = 0; i < 2400; ++i) {
    if (auto init = first_child(process_.pid())) {
      if (auto agent = first_child(*init)) return agent;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return std::nullopt;
}

// The pid is the one the host sees, so kill works from outside the namespace. The result is false
// when the agent is not found or kill fails.
bool NamespacedAgent::signal(int sig) {
  auto agent = pid();
  return agent && ::kill(*agent, sig) == 0;
}

// Goes through every task of the agent because each thread lists its own children. A
// directory_iterator given an error_code yields nothing instead of throwing when the agent has
// already gone, which gives "(no children)".
std::string NamespacedAgent::children() {
  const auto agent = pid();
  if (!agent) return "(the agent was not found)\n";
  std::string out;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(*agent) / "task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream list(task.path() / "children");
    for (int child = 0; list >> child;) {
      const auto dir = std::filesystem::path("/proc") / std::to_string(child);
      std::string stat = read_file(dir / "stat");
      std::string command = read_file(dir / "cmdline");
      std::replace(command.begin(), command.end(), '\0', ' ');
      // The command name inside the parentheses of stat may itself contain ")", so the last one is
      // searched for. In "42 (sh) S 1 ...", the state is the character two places after it, here
      // "S".
      const size_t name_end = stat.rfind(')');
      const std::string state = name_end == std::string::npos ? "?" : stat.substr(name_end + 2, 1);
      out += std::to_string(child) + " " + state + " " + command + "\n";
    }
  }
  return out.empty() ? "(no children)\n" : out;
}

// The init shell exits with 128+N when signal N ended the agent. For example, SIGTERM (15) gives
// 143, which becomes term_signal 15 with exit_status -1. An agent that itself exits with a code in
// that range is reported the same way.
ProcessResult NamespacedAgent::wait(std::chrono::milliseconds timeout) {
  auto result = process_.wait(timeout);
  if (result.exit_status > 128 && result.exit_status < 128 + NSIG) {
    result.term_signal = result.exit_status - 128;
    result.exit_status = -1;
  }
  return result;
}

// bin() comes first on PATH, so a stub added there shadows the system command of the same name.
// The scratch directory is created here because the script mounts its tmpfs on it.
AgentMachine::AgentMachine() : path_(bin().string() + ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin") {
  for (const auto& dir : {etc_brenvo(), var_lib_brenvo(), unit_dir(), bin(), root_.path() / "scratch"}) {
    std::filesystem::create_directories(dir);
  }
}

std::optional<std::string> AgentMachine::unavailable() {
  // Computed once per process; each later call returns the same answer.
  static const std::optional<std::string> reason = [] {
    if (::geteuid() != 0) return std::optional<std::string>("the agent runs in namespaces only as root");
    if (auto why = cannot_run(BRENVO_AGENT_BINARY)) return why;
    // `true` stands in for the agent: only the namespaces and mounts are tried.
    AgentMachine machine;
    // Running `true` through the same launcher exercises the same namespaces and mounts, and only
    // exit status 0 counts as success. On failure the shell's stderr is appended to the reason.
    Process probe(machine.launcher_argv({"true"}));
    auto result = probe.wait(std::chrono::seconds(60));
    if (result.exit_status == 0) return std::optional<std::string>();
    return std::optional<std::string>("private mount and PID namespaces with bind and overlay mounts are not permitted here: " +
                                      result.err);
  }();
  return reason;
}

// The directory is bound into the namespace, not copied, so a file written even after start is
// seen by the agent.
void AgentMachine::write_settings(const std::string& name, const std::string& text) const {
  std::ofstream(etc_brenvo() / name, std::ios::trunc) << text;
}

// A repeated name replaces the earlier node. Devices are read when the argument list is built, so
// they must be added before start.
void AgentMachine::add_device(const std::string& name, const std::filesystem::path& host_node) {
  devices_[name] = host_node;
}

// The shebang line is added here, so the script holds only the body. Owner and group may execute
// the file; others get no access.
void AgentMachine::add_stub(const std::string& name, const std::string& script) const {
  const auto path = bin() / name;
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << script;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                                         std::filesystem::perms::group_exec);
}

// "sh" becomes $0, and the next six values fill the script's first six variables in order. Then
// come count pairs of name and host node, and the rest is the command run as "$@". With one device
// "serial" bound to "/dev/pts/3", the count "1" is followed by "serial", "/dev/pts/3" and then the
// command. --mount-proc gives the new PID namespace its own /proc, and --kill-child ends the
// namespace's init when unshare dies.
std::vector<std::string> AgentMachine::launcher_argv(const std::vector<std::string>& command) const {
  std::vector<std::string> argv{"unshare", "--mount", "--pid", "--fork", "--mount-proc", "--kill-child",
                                "/bin/sh", "-c", kScript, "sh",
                                (root_.path() / "scratch").string(), etc_brenvo().string(),
                                var_lib_brenvo().string(), unit_dir().string(), path_,
                                std::to_string(devices_.size())};
  for (const auto& [name, host_node] : devices_) {
    argv.push_back(name);
    argv.push_back(host_node.string());
  }
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

// Uses the agent binary whose path is fixed at build time.
std::unique_ptr<NamespacedAgent> AgentMachine::start(const std::vector<std::string>& args, const EnvChanges& env) const {
  return start_binary(BRENVO_AGENT_BINARY, args, env);
}

std::unique_ptr<NamespacedAgent> AgentMachine::start_binary(const std::filesystem::path& binary,
                                                            const std::vector<std::string>& args,
                                                            const EnvChanges& env) const {
  std::vector<std::string> command{binary.string()};
  command.insert(command.end(), args.begin(), args.end());
  // Each call builds a new argument list, so the current PATH and devices are the ones used.
  return std::make_unique<NamespacedAgent>(launcher_argv(command), env);
}

// Blocks until the agent exits or the timeout passes; the NamespacedAgent is destroyed when this
// returns.
ProcessResult AgentMachine::run(const std::vector<std::string>& args, const EnvChanges& env,
                                std::chrono::milliseconds timeout) const {
  return start(args, env)->wait(timeout);
}

// Runs with no environment changes and the default 60 second timeout. Its result is translated the
// same way as the agent's.
ProcessResult AgentMachine::run_command(const std::vector<std::string>& command) const {
  return NamespacedAgent(launcher_argv(command), {}).wait();
}

}  // namespace brenvo_agent::test_support
