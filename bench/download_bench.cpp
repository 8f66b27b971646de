// What downloading costs the real agent: it runs in its namespaced machine
// against a test server and fetches 64 MiB as 16 files of the largest size one
// gRPC message (4 MiB) carries. Reports the time and transfer rate, the bound
// each download had, and how far the agent's peak resident set (VmHWM) grew over
// its idle peak; then, in a fresh machine, the time until a 64 MiB file (which no
// message can carry) is refused, and the growth.
// Needs root and namespaces. Run: build/bench/download_bench
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "configdb/config_db.hpp"
#include "controller/download/download_bound.hpp"
#include "platform/agent_env.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"

namespace {

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

constexpr size_t kMessageLimit = 4 * 1024 * 1024;
// The field's tag and its four-byte length prefix take the rest of the message.
constexpr size_t kLargestContents = kMessageLimit - 5;
constexpr int kFileCount = 16;

long vm_hwm_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Holds back the first GetFileContents answer until the idle peak is read.
class Gate {
 public:
  void wait_open() {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, 60s, [&] { return open_; });
  }
  void mark_arrived() {
    std::lock_guard lock(mutex_);
    arrived_ = true;
    changed_.notify_all();
  }
  bool wait_arrived() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] { return arrived_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    opened_at_ = std::chrono::steady_clock::now();
    changed_.notify_all();
  }
  std::chrono::steady_clock::time_point opened_at() const { return opened_at_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  bool arrived_ = false;
  std::chrono::steady_clock::time_point opened_at_;
};

v1::FileInfo file_info(const std::string& id, uint32_t size) {
  v1::FileInfo info;
  info.set_id(id);
  info.set_size(size);
  info.set_filename(id + ".bin");
  return info;
}

// The agent's stores hold a configuration naming `infos`, their infos included,
// so that its first pass fetches the files.
bool prepare(const AgentMachine& machine, const std::vector<v1::FileInfo>& infos) {
  auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
  if (!db) return false;
  v1::Config config;
  config.set_id("cfg-bench");
  config.set_agent_id("agent-bench");
  for (const auto& info : infos) {
    config.add_file_ids(info.id());
    if (!(*db)->store_file_info(info)) return false;
  }
  return (*db)->store_desired_config(config) && (*db)->store_current_config_id("cfg-bench");
}

struct Run {
  bool ok = false;
  double seconds = 0;
  long idle_kib = 0;
  long peak_kib = 0;
};

// Starts the agent, holds the first file back until its idle peak is read, then
// waits for `done_line` in its log.
Run run_agent(TestServer& server, const std::vector<v1::FileInfo>& infos, const std::string& contents,
              const std::string& done_line) {
  Run run;
  AgentMachine machine;
  if (!prepare(machine, infos)) return run;
  v1::StartupResponse startup;
  startup.set_config_id("cfg-bench");
  server.set_reply("Startup", Reply::of(startup));
  auto gate_shared = std::make_shared<Gate>();
  Gate& gate = *gate_shared;
  server.set_reply_hook("GetFileContents", [gate_shared, contents](const RecordedCall&) {
    gate_shared->mark_arrived();
    gate_shared->wait_open();
    v1::GetFileContentsResponse response;
    response.set_contents(contents);
    return Reply::of(response);
  });
  auto agent = machine.start({"--systemd"}, {{"API_URL", server.url()}, {"API_KEY", "key"}});
  // Once the agent asks for a file the launcher is done with its mounts, so its
  // child is the agent.
  const bool arrived = gate.wait_arrived();
  const auto pid = agent->pid();
  if (arrived && pid) {
    run.idle_kib = vm_hwm_kib(*pid);
    gate.open();
    run.ok = agent->wait_for_stderr(done_line, 300s);
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - gate.opened_at()).count();
    run.peak_kib = vm_hwm_kib(*pid);
  } else {
    gate.open();
  }
  agent->signal(SIGTERM);
  auto result = agent->wait();
  if (!run.ok) std::fprintf(stderr, "the agent did not get to \"%s\":\n%s\n", done_line.c_str(), result.err.c_str());
  server.clear_reply("Startup");
  return run;
}

}  // namespace

int main() {
  if (auto why = AgentMachine::unavailable()) {
    std::fprintf(stderr, "download_bench cannot run: %s\n", why->c_str());
    return 1;
  }
  TestServer server;

  std::vector<v1::FileInfo> files;
  for (int i = 1; i <= kFileCount; ++i) files.push_back(file_info("f" + std::to_string(i), kLargestContents));
  const std::string largest(kLargestContents, 'x');
  const auto last = "Downloaded file f" + std::to_string(kFileCount) + " => ";
  const auto split = run_agent(server, files, largest, last);
  if (!split.ok) return 1;
  const double megabytes = static_cast<double>(kLargestContents) * kFileCount / 1e6;
  const platform::Periods periods;
  std::printf("%d files of %zu bytes: %.2f s in all, %.1f MB/s, VmHWM %ld kB idle, %ld kB after, growth %.1f MB\n",
              kFileCount, kLargestContents, split.seconds, megabytes / split.seconds, split.idle_kib, split.peak_kib,
              static_cast<double>(split.peak_kib - split.idle_kib) * 1024 / 1e6);
  std::printf("bound of each download: %.0f s\n",
              std::chrono::duration<double>(controller::download::download_bound(kLargestContents, periods)).count());

  const std::string whole(64 * 1024 * 1024, 'x');
  const auto refused = run_agent(server, {file_info("big", static_cast<uint32_t>(whole.size()))}, whole,
                                 "Failed downloading file: ");
  if (!refused.ok) return 1;
  std::printf("one file of %zu bytes (refused): %.2f s until refused, bound %.0f s, VmHWM %ld kB idle, %ld kB after, "
              "growth %.1f MB\n",
              whole.size(), refused.seconds,
              std::chrono::duration<double>(controller::download::download_bound(whole.size(), periods)).count(),
              refused.idle_kib, refused.peak_kib, static_cast<double>(refused.peak_kib - refused.idle_kib) * 1024 / 1e6);
  std::printf("goal: growth <= 12 MB\n");
  return 0;
}
