// What re-reading the configuration costs the real agent: it runs in its
// namespaced machine against a test server, with every controller running and a
// configuration in force that names a fan HAT, a chassis and a subscription and is
// padded with tags to about 1 KB or 1 MB. After a settling time, reports the CPU
// time it used over a fixed window (utime + stime from /proc/<pid>/stat) and its
// resident set, address space and threads (VmRSS, VmSize, Threads) at the end, for
// both sizes side by side.
// Needs root and namespaces.
// Run: build/bench/config_reread_bench [seconds] [agent binary]
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "configdb/config_db.hpp"
#include "proto/messages.hpp"
#include "support/agent_machine.hpp"
#include "support/test_server.hpp"

namespace {

using namespace brenvo_agent;
using namespace brenvo_agent::test_support;
using namespace std::chrono_literals;
namespace v1 = brenvo::agent::v1;

constexpr const char* kArgon40 = "c5d549vqrh9ga1fc4ddg";
constexpr const char* kMegalithic = "c0lrufmn8s3m99789sjg";
constexpr auto kSettle = 5s;

// utime + stime in clock ticks; -1 when the process is gone.
long cpu_ticks(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos) return -1;
  std::istringstream fields(text.substr(end_of_name + 2));
  std::string field;
  // Fields after the name start at 3 (state); utime and stime are 14 and 15.
  for (int i = 3; i < 14; ++i) fields >> field;
  long utime = 0;
  long stime = 0;
  fields >> utime >> stime;
  return fields ? utime + stime : -1;
}

// A number of /proc/<pid>/status ("VmRSS:", "VmSize:", "Threads:"); -1 when absent.
long status_field(int pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(name)) return std::stol(line.substr(name.size()));
  }
  return -1;
}

v1::Config padded_config(std::size_t size) {
  v1::Config config;
  config.set_id("cfg-bench");
  config.set_agent_id("agent-bench");
  config.set_hat_type_id(kArgon40);
  config.set_chassis_type_id(kMegalithic);
  config.mutable_fan()->set_scheme(v1::FanThresholds);
  for (const auto& [temp_c, speed_pct] : {std::pair{40.0f, 30u}, {60.0f, 80u}}) {
    auto* threshold = config.mutable_fan()->add_thresholds();
    threshold->set_temp_c(temp_c);
    threshold->set_speed_pct(speed_pct);
  }
  auto& subscription = *config.add_subscriptions();
  subscription.set_id("node");
  subscription.set_metric_family_regex("node_load.*");
  subscription.set_capture_interval_ms(60000);
  for (int i = 0; config.ByteSizeLong() < size; ++i) config.add_tags("tag-" + std::to_string(i) + std::string(90, 't'));
  return config;
}

bool prepare(const AgentMachine& machine, const v1::Config& config) {
  auto db = configdb::ConfigDb::open((machine.var_lib_brenvo() / "agent-config.db").string());
  if (!db) return false;
  return (*db)->store_desired_config(config) && (*db)->store_current_config_id(config.id());
}

struct Figures {
  bool ok = false;
  double cpu_percent = 0;
  long rss_kib = 0;
  long size_kib = 0;
  long threads = 0;
};

Figures measure(const std::string& binary, std::size_t size, std::chrono::seconds window) {
  Figures figures;
  TestServer server;
  v1::StartupResponse startup;
  startup.set_config_id("cfg-bench");
  server.set_reply("Startup", Reply::of(startup));
  server.set_reply("StoreMetrics", Reply::of(v1::Empty()));
  AgentMachine machine;
  if (!prepare(machine, padded_config(size))) return figures;
  auto agent = machine.start_binary(binary, {}, {{"API_URL", server.url()}, {"API_KEY", "key"}});
  // The identify-LED loop fails every second without a GPIO chip: once it has,
  // the controllers run and the launcher is done with its mounts.
  if (agent->wait_for_stderr("Failed setting ident LED: ", 60s)) {
    const auto pid = agent->pid();
    std::this_thread::sleep_for(kSettle);
    const long before = pid ? cpu_ticks(*pid) : -1;
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(window);
    const long after = pid ? cpu_ticks(*pid) : -1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (before >= 0 && after >= 0) {
      figures.ok = true;
      figures.cpu_percent = 100.0 * static_cast<double>(after - before) / static_cast<double>(sysconf(_SC_CLK_TCK)) /
                            seconds;
      figures.rss_kib = status_field(*pid, "VmRSS:");
      figures.size_kib = status_field(*pid, "VmSize:");
      figures.threads = status_field(*pid, "Threads:");
    }
  }
  agent->signal(SIGTERM);
  auto result = agent->wait();
  if (!figures.ok) std::fprintf(stderr, "the agent did not run as expected:\n%s\n", result.err.c_str());
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  if (auto why = AgentMachine::unavailable()) {
    std::fprintf(stderr, "config_reread_bench cannot run: %s\n", why->c_str());
    return 1;
  }
  const std::chrono::seconds window(argc > 1 ? std::stoi(argv[1]) : 60);
  const std::string binary = argc > 2 ? argv[2] : BRENVO_AGENT_BINARY;
  std::printf("agent %s, %lld s window after %lld s settling\n", binary.c_str(),
              static_cast<long long>(window.count()), static_cast<long long>(kSettle.count()));
  std::printf("%-14s %10s %12s %12s %8s\n", "configuration", "CPU %", "VmRSS kB", "VmSize kB", "threads");
  for (const auto& [name, size] : {std::pair{"1 KB", std::size_t{1} << 10}, {"1 MB", std::size_t{1} << 20}}) {
    const auto figures = measure(binary, size, window);
    if (!figures.ok) return 1;
    std::printf("%-14s %10.2f %12ld %12ld %8ld\n", name, figures.cpu_percent, figures.rss_kib, figures.size_kib,
                figures.threads);
  }
  return 0;
}
